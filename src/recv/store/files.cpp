/*
 * Stores images under a fixed name, in a numbered folder per camera, or both. filesOpen must come
 * first: it sets the file mode, finds the real output file and fills the disk index that
 * filesWrite then relies on. A folder is read when its camera is first used and remembered in
 * f.folders; f.disk lists the same files across cameras while there is a bound. Removing an image
 * therefore means the file, the folder's list and the index together.
 */
#include "recv/store/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "recv/core/console.h"
#include "recv/core/write_all.h"
#include "recv/store/paths.h"

namespace camcast::recv {

namespace {

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Can a file be created in dir? (The probe is removed again.)
bool probeDirectory(const std::string& dir, std::string& why) {
  std::string name = dir + "/.camcast-recv-probe.XXXXXX";
  // mkstemp fills in the X's in place, so name is the real file's name from here on.
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  close(fd);
  unlink(name.c_str());
  return true;
}

std::string folderOf(const file_outputs& f, const std::string& id) {
  return f.directory + "/" + id;
}

// Padded to ten digits, so 42 gives "/0000000042.jpg", the shortest form parseNumberedName
// accepts. The longest number has 20 digits, which still fits buf.
std::string numberedName(const std::string& folder, uint64_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "/%010llu.jpg", static_cast<unsigned long long>(number));
  return folder + buf;
}

// Steps over "%%" as a pair, so "a%%c.jpg" has no camera in it while "a%c.jpg" has; outputPath
// reads the text the same way.
bool perCamera(const std::string& output) {
  for (size_t i = 0; i + 1 < output.size(); ++i) {
    if (output[i] != '%') continue;
    if (output[i + 1] == 'c') return true;
    ++i;  // "%%"
  }
  return false;
}

void tell(file_outputs& f, const std::string& line, bool error) {
  if (f.report) {
    f.report(line, error);
  } else if (f.console) {
    if (error)
      consoleError(*f.console, line);
    else
      consoleMessage(*f.console, line);
  }
}

// Speaks only when the state changes: the same error ten times over is told once, a different one
// is told again, and the first success after an error gives one all-clear.
void reportWrite(file_outputs& f, const result<>& written) {
  if (written) {
    if (!f.failing.empty()) tell(f, "writing images again", false);
    f.failing.clear();
  } else if (written.error != f.failing) {
    tell(f, written.error, true);
    f.failing = written.error;
  }
}

// A numbered image is gone from the folder at hand (when it is) and the disk
// index.
void forgetSaved(file_outputs& f, const std::string& id, uint64_t number) {
  f.disk.remove(id, number);
  auto it = f.folders.find(id);
  // A folder not at hand needs no change: openFolder reads its numbers from disk when it is next
  // used.
  if (it == f.folders.end()) return;
  auto& saved = it->second.saved;
  if (auto at = std::find(saved.begin(), saved.end(), number); at != saved.end()) saved.erase(at);
}

// Removes the oldest images, across cameras, until the disk is within its
// bound; the newest is always kept.
void boundDisk(file_outputs& f) {
  if (f.max_disk == 0) return;
  while (f.disk.bytes() > f.max_disk && f.disk.files() > 1) {
    // A copy, not a reference: forgetSaved erases this entry from the index and still needs the
    // camera's name afterwards.
    const disk_index::entry oldest = f.disk.oldest();
    unlink(numberedName(folderOf(f, oldest.camera), oldest.number).c_str());
    forgetSaved(f, oldest.camera, oldest.number);
  }
}

// The folder of camera id, made and read when it is not at hand.
result<camera_folder*> openFolder(file_outputs& f, const std::string& id) {
  auto it = f.folders.find(id);
  if (it == f.folders.end()) {
    const std::string dir = folderOf(f, id);
    // An existing directory is fine; whether it can be read shows at opendir.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      return failure{"cannot create directory " + dir + ": " + std::strerror(errno)};
    DIR* d = opendir(dir.c_str());
    if (!d) return failure{"cannot write into " + dir + ": " + std::strerror(errno)};
    std::vector<uint64_t> found;
    while (const dirent* e = readdir(d)) {
      uint64_t n = 0;
      if (parseNumberedName(e->d_name, n)) found.push_back(n);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    // Makes room before the new folder goes in, by letting go of the one with the smallest
    // last_use. The limit is taken as at least 1, so min_element always has something to find.
    if (f.folders.size() >= std::max<size_t>(f.max_folders, 1)) {
      f.folders.erase(std::min_element(
          f.folders.begin(), f.folders.end(),
          [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; }));
    }
    camera_folder& folder = f.folders[id];
    folder.saved.assign(found.begin(), found.end());
    // Goes on after the highest number, not into gaps: with 7 and 9 on disk the next is 10, so a
    // higher number stays the newer image.
    folder.next_number = found.empty() ? 1 : found.back() + 1;
    it = f.folders.find(id);
  }
  it->second.last_use = ++f.uses;
  return &it->second;
}

}  // namespace

std::string outputPath(const std::string& output, const std::string& id) {
  std::string path;
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '%' && i + 1 < output.size() &&
        (output[i + 1] == 'c' || output[i + 1] == '%')) {
      path += output[i + 1] == 'c' ? id : "%";
      ++i;
    } else {
      path += output[i];
    }
  }
  return path;
}

result<> writeFileAtomic(const std::string& path, const uint8_t* data, size_t size, mode_t mode) {
  // In the same directory as path, because rename cannot cross file systems. The leading dot and
  // random ending keep parseNumberedName from taking a leftover for an image.
  std::string temp = directoryOf(path) + "/." + baseOf(path) + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return failure{"cannot write " + path + ": " + std::strerror(errno)};
  // mkstemp makes the file readable by its owner only, so the wanted mode is set before the file
  // gets its final name.
  bool ok = fchmod(fd, mode) == 0 && writeAll(fd, data, size);
  // Some file systems report a failed write only at close, so this decides too whether the rename
  // goes ahead.
  if (close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    const failure failed{"cannot write " + path + ": " + std::strerror(errno)};
    unlink(temp.c_str());
    return failed;
  }
  return done{};
}

result<> filesOpen(file_outputs& f) {
  // The umask can only be read by setting it, so it is put back at once. With 022 the mode becomes
  // 0644.
  const mode_t mask = umask(0);
  umask(mask);
  f.mode = 0666 & ~mask;
  std::string why;
  if (!f.output.empty()) {
    // Only one directory is probed below, so a directory that changes with the camera is refused.
    if (perCamera(directoryOf(f.output)))
      return failure{"cannot write " + f.output + ": %c may stand in the file name only"};
    f.output_target.clear();
    if (!perCamera(f.output)) {
      result<std::string> target = resolveOutputFile(outputPath(f.output, ""));
      if (!target) return failure{target.error};
      f.output_target = std::move(target.value);
    }
    const std::string dir = directoryOf(f.output_target.empty() ? f.output : f.output_target);
    if (!probeDirectory(dir, why)) return failure{"cannot write " + f.output + ": " + why};
  }
  f.folders.clear();
  if (!f.directory.empty()) {
    if (mkdir(f.directory.c_str(), 0777) != 0 && errno != EEXIST)
      return failure{"cannot create directory " + f.directory + ": " + std::strerror(errno)};
    if (!probeDirectory(f.directory, why))
      return failure{"cannot write into " + f.directory + ": " + why};
    f.disk = disk_index{};
    if (f.max_disk > 0) {
      for (const found_image& i : findImages(f.directory)) f.disk.add(i.camera, i.number, i.bytes);
      // Brings an already overfull directory down to the bound before the first image; f.folders
      // is still empty, so only files and index change.
      boundDisk(f);
    }
  }
  return done{};
}

bool filesWrite(file_outputs& f, const published_image& image) {
  if (!image.jpeg) return true;
  const uint8_t* data = image.jpeg->data();
  const size_t size = image.jpeg->size();
  // The first failure is the one reported.
  result<> written;
  if (!f.output.empty()) {
    if (perCamera(f.output)) {
      // Checked at every write: a camera's file may appear, or be replaced, at any time.
      const result<std::string> target = resolveOutputFile(outputPath(f.output, image.camera));
      written = target ? writeFileAtomic(target.value, data, size, f.mode)
                       : result<>(failure{target.error});
    } else if (image.primary) {
      written =
          writeFileAtomic(f.output_target.empty() ? f.output : f.output_target, data, size, f.mode);
    }
  }
  if (!f.directory.empty()) {
    const result<camera_folder*> opened = openFolder(f, image.camera);
    if (!opened) {
      // An output error already held is kept; the folder is still tried after a failed output, so
      // one bad place does not stop the other.
      if (written) written = failure{opened.error};
    } else {
      camera_folder& folder = *opened.value;
      const std::string dir = folderOf(f, image.camera);
      // The number is used up even when the write fails, which leaves a gap but never gives one
      // number to two images.
      const uint64_t number = folder.next_number++;
      result<> saved = writeFileAtomic(numberedName(dir, number), data, size, f.mode);
      if (written && !saved) written = saved;
      if (saved) {
        folder.saved.push_back(number);
        if (f.max_disk > 0) f.disk.add(image.camera, number, size);
        // The folder's list includes images from earlier runs, so this may remove several at once:
        // 150 found with keep at 100 means 51 go after the first new one.
        while (f.keep != 0 && folder.saved.size() > f.keep) {
          const uint64_t oldest = folder.saved.front();
          unlink(numberedName(dir, oldest).c_str());
          folder.saved.pop_front();
          f.disk.remove(image.camera, oldest);
        }
        boundDisk(f);
      }
    }
  }
  reportWrite(f, written);
  return static_cast<bool>(written);
}

void filesForget(file_outputs& f, const std::string& id) {
  if (f.keep_forgotten) return;
  if (!f.output.empty() && perCamera(f.output)) {
    const std::string path = outputPath(f.output, id);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
  }
  if (f.directory.empty()) return;
  // The remembered numbers go with the files. If the camera comes back, openFolder reads the
  // folder afresh, and counts from 1 when it is gone.
  f.folders.erase(id);
  f.disk.removeCamera(id);
  const std::string dir = folderOf(f, id);
  struct stat st {};
  // Only a folder of its own: never what a link in its place names.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (DIR* d = opendir(dir.c_str())) {
    // Names are gathered first and removed after closedir, so the folder does not change while it
    // is being read.
    std::vector<std::string> images;
    while (const dirent* e = readdir(d)) {
      uint64_t n = 0;
      if (parseNumberedName(e->d_name, n)) images.push_back(e->d_name);
    }
    closedir(d);
    for (const auto& name : images) unlink((dir + "/" + name).c_str());
  }
  rmdir(dir.c_str());  // fails, and leaves it, when anything else is in it
}

}  // namespace camcast::recv
