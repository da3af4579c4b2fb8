/*
 * Makes a uniquely named folder when the object is built and removes it with its contents when the
 * object goes.
 */
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace support {

namespace {

std::string makeFolder(const std::string& prefix, const std::string& parent) {
  std::error_code error;
  // A given parent is not created here: if it is missing, mkdtemp fails and the constructor
  // throws.
  const std::filesystem::path base = parent.empty()
                                         ? std::filesystem::temp_directory_path(error)
                                         : std::filesystem::path(parent);  // honours TMPDIR
  if (error) throw std::runtime_error("no temporary folder: " + error.message());
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a folder " + pattern + ": " + std::strerror(errno));
  return pattern;
}

}  // namespace

temp_dir::temp_dir(const std::string& prefix, const std::string& parent)
    : path(makeFolder(prefix, parent)) {}

temp_dir::~temp_dir() {
  std::error_code ignored;  // a destructor has no one to tell; the folder is in TMPDIR anyway
  std::filesystem::remove_all(path, ignored);
}

std::string temp_dir::file(const std::string& name) const { return path + "/" + name; }

}  // namespace support
