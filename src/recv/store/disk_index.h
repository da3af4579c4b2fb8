#pragma once

// What -d holds, for --max-disk: every numbered image of every camera's
// folder with its size, oldest first across the cameras, so that the oldest
// can go when a new one would pass the bound. Used by the file writer's
// thread alone.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace camcast::recv {

class disk_index {
 public:
  struct entry {
    std::string camera;  // the folder's name, the camera id
    uint64_t number = 0;
    uint64_t bytes = 0;
  };

  // A file newer than every other (the one just written).
  void add(const std::string& camera, uint64_t number, uint64_t bytes);
  // One that is gone (removed by -k, say); nothing when it is not listed.
  void remove(const std::string& camera, uint64_t number);
  // Every file of camera (its folder was removed).
  void removeCamera(const std::string& camera);

  uint64_t bytes() const { return bytes_; }
  size_t files() const { return by_age_.size(); }
  // The oldest entry; files() must not be 0.
  const entry& oldest() const { return by_age_.begin()->second; }

 private:
  uint64_t next_ = 0;
  uint64_t bytes_ = 0;
  std::map<uint64_t, entry> by_age_;                              // by when it was added
  std::map<std::pair<std::string, uint64_t>, uint64_t> by_file_;  // (camera, number) -> age
};

// The numbered images in every folder below directory, oldest first (by
// their modification time, then their number): for an index made at start.
struct found_image {
  std::string camera;
  uint64_t number = 0;
  uint64_t bytes = 0;
};
std::vector<found_image> findImages(const std::string& directory);

}  // namespace camcast::recv
