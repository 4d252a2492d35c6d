// Small helpers for the agent's binary files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>

namespace FileUtil {

// The file on the host for an agent path (drive-letter paths are mapped).
std::filesystem::path hostPath(const std::string& path);

// The whole file in binary; "" when it cannot be opened.
std::string readFile(const std::string& path);

// Whether the file exists. Any failure to find out other than its absence
// raises AgentFileException with the file's name and the system's text.
bool exists(const std::string& path);

// The whole file in binary. Any failure to open or read it, its absence
// included, raises AgentFileException with the file's name and the system's text.
std::string readExistingFile(const std::string& path);

// Renames the file to its path followed by `suffix`, or by `suffix`, a dash
// and the first number from 1 whose name is free: never over another file.
// Returns the new path. A failure raises AgentFileException with the file's
// name and the system's text, and leaves the file where it was.
std::string keepAside(const std::string& path, const std::string& suffix);

// Reads a big-endian 32-bit value and raises unless it is `expected`.
void verifyMagic(std::istream& in, std::uint32_t expected);

}  // namespace FileUtil
