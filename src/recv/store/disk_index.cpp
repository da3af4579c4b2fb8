/*
 * Keeps two maps in step: by_age_ holds the entries under a rising age, by_file_ finds that age
 * from camera and number. Every change touches both maps and bytes_, so the total needs no walk.
 * findImages reads the same facts from disk, sorted so that adding them in turn gives the oldest
 * the lowest age.
 */
#include "recv/store/disk_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "recv/store/paths.h"

namespace camcast::recv {

void disk_index::add(const std::string& camera, uint64_t number, uint64_t bytes) {
  remove(camera, number);  // written again under the same number: the new one counts
  // Ages only rise and are not reused, so by_age_.begin() is the oldest: add A, B, then A again
  // gives ages 0, 1, 2, and B (1) is now the oldest.
  const uint64_t age = next_++;
  by_age_.emplace(age, entry{camera, number, bytes});
  by_file_.emplace(std::make_pair(camera, number), age);
  bytes_ += bytes;
}

void disk_index::remove(const std::string& camera, uint64_t number) {
  auto it = by_file_.find(std::make_pair(camera, number));
  if (it == by_file_.end()) return;
  auto e = by_age_.find(it->second);
  bytes_ -= e->second.bytes;
  by_age_.erase(e);
  by_file_.erase(it);
}

void disk_index::removeCamera(const std::string& camera) {
  // Keys sort by camera first, so its files stand side by side from (camera, 0) on and the loop
  // can end at the first other name.
  auto it = by_file_.lower_bound(std::make_pair(camera, uint64_t{0}));
  while (it != by_file_.end() && it->first.first == camera) {
    auto e = by_age_.find(it->second);
    bytes_ -= e->second.bytes;
    by_age_.erase(e);
    it = by_file_.erase(it);
  }
}

std::vector<found_image> findImages(const std::string& directory) {
  struct dated {
    int64_t seconds, nanoseconds;
    found_image image;
  };
  std::vector<dated> all;
  DIR* top = opendir(directory.c_str());
  if (!top) return {};
  while (const dirent* folder = readdir(top)) {
    if (folder->d_name[0] == '.') continue;
    const std::string path = directory + "/" + folder->d_name;
    DIR* d = opendir(path.c_str());
    if (!d) continue;  // a file, or no folder we may read
    while (const dirent* e = readdir(d)) {
      uint64_t number = 0;
      if (!parseNumberedName(e->d_name, number)) continue;
      struct stat st {};
      // lstat does not follow links, so a link with a numbered name is left out, as is a file that
      // went away since readdir.
      if (lstat((path + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      all.push_back({st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec,
                     {folder->d_name, number, static_cast<uint64_t>(st.st_size)}});
    }
    closedir(d);
  }
  closedir(top);
  std::sort(all.begin(), all.end(), [](const dated& a, const dated& b) {
    // Files with the same time fall back to number, then camera, so the order does not hang on how
    // readdir lists them.
    return std::tie(a.seconds, a.nanoseconds, a.image.number, a.image.camera) <
           std::tie(b.seconds, b.nanoseconds, b.image.number, b.image.camera);
  });
  std::vector<found_image> out;
  out.reserve(all.size());
  for (auto& d : all) out.push_back(std::move(d.image));
  return out;
}

}  // namespace camcast::recv
