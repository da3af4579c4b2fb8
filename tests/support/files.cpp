/*
 * Moves whole files between disk and memory for tests. The byte and line readers are built on
 * readFile, so a missing file reaches them as empty text, and waitForLine polls through it too.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace support {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> readBytes(const std::string& path) {
  const std::string text = readFile(path);
  return {text.begin(), text.end()};
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string waitForLine(const std::string& path, const std::string& prefix,
                        std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The file is read afresh each round, so growth is seen, and at least once even with a zero
    // limit.
    const std::string text = readFile(path);
    // Only text up to a newline counts, so a half-written line is left for a later round.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      if (text.compare(at, prefix.size(), prefix) == 0 && end - at >= prefix.size())
        return text.substr(at, end - at);
    if (std::chrono::steady_clock::now() >= until) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a late write error still shows in fail().
  out.close();
  return !out.fail();
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& content) {
  return writeFile(path,
                   std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

}  // namespace support
