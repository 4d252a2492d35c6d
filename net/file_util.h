// Small helpers for the agent's binary files.
#pragma once

#include "net/descriptor.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>

namespace FileUtil {

// The most bytes a file read whole may hold: well above the PEM text of the
// largest RSA key OpenSSL makes (16384 bits), and above any backup key file.
constexpr std::size_t maxFileSize = 64 * 1024;

// The file on the host for an agent path (drive-letter paths are mapped).
std::filesystem::path hostPath(const std::string& path);

// Opens a regular file, or a link to one, for reading, as every file the
// agent is given is opened: never waiting for a pipe's writer, never becoming
// the agent's terminal. `info` is then its status. On failure the descriptor
// is empty and the thread's last error says why (DirectoryNotSupported for a
// directory, NotSupported for a pipe, device or socket).
Descriptor openRegular(const std::filesystem::path& file, struct stat& info);

// Up to `limit` bytes of the open file; false, with errno set, when reading fails.
bool readAtMost(int file, std::size_t limit, std::string& text);

// Writes all `count` bytes to the open file; false, with errno set, when a
// write fails.
bool writeAll(int file, const void* data, std::size_t count);

// The whole file in binary, as readExistingFile reads it; "" when it cannot be read.
std::string readFile(const std::string& path);

// Whether the file exists; a link counts, whether or not it leads to a
// file. Any failure to find out other than its absence raises
// AgentFileException with the file's name and the system's text.
bool exists(const std::string& path);

// The whole regular file (or file a link leads to) in binary. Any failure to
// open or read it, its absence included, and a file of more than maxFileSize
// bytes raise AgentFileException with the file's name and the system's text.
std::string readExistingFile(const std::string& path);

// Renames the file to its path followed by `suffix`, or by `suffix`, a dash
// and the first number from 1 whose name is free: never over another file.
// Returns the new path. A failure raises AgentFileException with the file's
// name and the system's text, and leaves the file where it was.
std::string keepAside(const std::string& path, const std::string& suffix);

// Whether the text holds a control character: a byte below 0x20, 0x7F, one
// of the C1 range (U+0080 to U+009F) in UTF-8 or as a byte in no UTF-8
// sequence, U+2028 or U+2029.
bool holdsControlCharacter(const std::string& text);

// A name or path from outside as a log line or error text shows it: whole,
// each control character written as <U+000A>, a form no name can hold.
std::string shownName(const std::string& text);

// Reads a big-endian 32-bit value and raises unless it is `expected`.
void verifyMagic(std::istream& in, std::uint32_t expected);

}  // namespace FileUtil
