#pragma once

// Whole files in and out, for tests: what a program wrote, what it is to read.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The file's bytes; empty when it is missing or cannot be read (a test then
// fails on the comparison that follows, with the path in its message).
std::string readFile(const std::string& path);
std::vector<uint8_t> readBytes(const std::string& path);
// Its lines without their line ends.
std::vector<std::string> readLines(const std::string& path);

// Waits, at most limit, until the file (a program's output, say) has a whole
// line, ended by its newline, that starts with prefix: the first such line,
// without its newline; "" when none came in time.
std::string waitForLine(const std::string& path, const std::string& prefix,
                        std::chrono::milliseconds limit);

// Replaces the file's content; false when it cannot be written.
bool writeFile(const std::string& path, std::string_view content);
bool writeFile(const std::string& path, const std::vector<uint8_t>& content);

}  // namespace support
