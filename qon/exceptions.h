#pragma once

#include <stdexcept>
#include <string>

namespace qon {

// Normal end of a stream: nothing more to produce, or a closed channel ran dry.
class pc_exception : public std::runtime_error {
public:
    explicit pc_exception(const std::string& message);
};

// The pipeline is being torn down.
class abort_exception : public std::runtime_error {
public:
    explicit abort_exception(const std::string& message);
};

// A take deadline passed before an item arrived.
class timeout_exception : public std::runtime_error {
public:
    explicit timeout_exception(const std::string& message);
};

}  // namespace qon
