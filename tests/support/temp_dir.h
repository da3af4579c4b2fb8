#pragma once

// A temporary folder for one test, removed with all it holds when it goes.

#include <string>

namespace support {

class temp_dir {
 public:
  // A fresh folder named prefix-XXXXXX in parent, by default the system's
  // temporary folder (TMPDIR). Throws std::runtime_error when it cannot be
  // made, so that no test runs on in a folder it does not have.
  explicit temp_dir(const std::string& prefix = "camcast", const std::string& parent = "");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  // path + "/" + name
  std::string file(const std::string& name) const;

  const std::string path;
};

}  // namespace support
