// The agent's log texts as kpeer tells them to the operator.
#pragma once

#include <string>

namespace kpeer {

// `text` without the source location the agent puts at the end of its error
// texts (" (function:line)"), and without the line end a system message
// leaves before it.
std::string withoutLocation(const std::string& text);

// The agent's reason for ending a request, in the operator's words: without
// its location, a device the agent does not know with the hint to
// 'kpeer list', and a volume without NTFS said so. `device` is the device
// the request named, "" when none.
std::string operatorReason(const std::string& text, const std::string& device);

}  // namespace kpeer
