// The block transforms' form of a connection key.
#pragma once

#include "net/key_msg.h"
#include "volume/block.h"

BlockKey toBlockKey(const KeyMsg& key);
