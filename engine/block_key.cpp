/*
 * Copies the key bytes whole, and copies the IV into BlockKey's fixed array, cutting a longer IV
 * short and leaving the rest of the array as it was when the IV is shorter.
 */
#include "engine/block_key.h"

#include <algorithm>

BlockKey toBlockKey(const KeyMsg& key) {
  BlockKey out;
  const std::string bytes = key.getKey();
  out.key.assign(bytes.begin(), bytes.end());
  const std::string iv = key.getIV();
  std::copy_n(iv.begin(), std::min(iv.size(), out.iv.size()), out.iv.begin());
  return out;
}
