// The files off the event loop: the file writer's queue, forgetting a
// camera's files, and --max-disk.

#include "recv/store/file_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recv/core/memory_budget.h"
#include "recv/store/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using namespace camcast::recv;

// Runs the file writer against real temporary folders and checks what is left on disk and in its
// counters. Each test fills a file_outputs, passes it through filesOpen, then queues images with
// write, and stop() lets the queue drain before anything is looked at. Functions the writer wants
// run elsewhere are collected in a vector, standing in for the event loop. The image maker below
// needs a size of at least 4, so that the start and end markers fit without overlapping; the bytes
// between are only fill.
std::shared_ptr<const std::vector<uint8_t>> jpeg(size_t size, uint8_t fill) {
  std::vector<uint8_t> v(size, fill);
  v[0] = 0xFF;
  v[1] = 0xD8;
  v[size - 2] = 0xFF;
  v[size - 1] = 0xD9;
  return std::make_shared<const std::vector<uint8_t>>(std::move(v));
}

published_image imageOf(const std::string& camera, size_t size, uint8_t fill) {
  published_image p;
  p.jpeg = jpeg(size, fill);
  p.camera = camera;
  p.primary = true;
  return p;
}

// A folder that is missing counts as 0 files, so a count of 0 does not prove that the folder
// exists.
size_t filesIn(const std::string& dir) {
  if (!std::filesystem::is_directory(dir)) return 0;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST(FileWriter, AFullQueueDropsTheOldestImagesAndTheNewestAreWritten) {
  support::temp_dir dir("writer");
  file_outputs f;
  f.output = dir.file("latest.jpg");
  f.directory = dir.file("images");
  f.keep = 0;
  ASSERT_TRUE(filesOpen(f));
  // The budget is far larger than the images, so the drops below come from the queue limit of 4
  // alone.
  memory_budget budget(1 << 30);
  std::vector<std::function<void()>> posted;
  file_writer w(
      f, &budget, [&](std::function<void()> fn) { posted.push_back(std::move(fn)); }, 4);
  // Ten images before the thread runs: the queue keeps the four newest.
  for (uint8_t k = 0; k < 10; ++k) w.write(imageOf("cam", 1000 + k, k));
  // Image k has 1000 + k bytes, so sizes tell the images apart: k = 0 to 5 are dropped and 1006 to
  // 1009 wait.
  EXPECT_EQ(w.counts().dropped, 6u);
  EXPECT_EQ(w.counts().queued, 4u);
  EXPECT_EQ(budget.pinned(), 1006u + 1007 + 1008 + 1009);  // the waiting ones only
  w.start();
  w.stop();  // writes what is queued
  EXPECT_EQ(w.counts().written, 4u);
  EXPECT_EQ(w.counts().queued, 0u);
  EXPECT_EQ(filesIn(dir.file("images/cam")), 4u);
  // Numbers are given on writing, not on queueing: the first image that survived, of 1006 bytes,
  // becomes file 1.
  EXPECT_EQ(std::filesystem::file_size(dir.file("images/cam/0000000001.jpg")), 1006u);
  EXPECT_EQ(std::filesystem::file_size(dir.file("latest.jpg")), 1009u);
  // The posted functions have to run before the budget is read again, as the event loop would run
  // them.
  for (auto& fn : posted) fn();
  EXPECT_EQ(budget.pinned(), 0u);
}

TEST(FileWriter, AForgottenCamerasFilesGoUnlessKept) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    support::temp_dir dir("forget");
    file_outputs f;
    f.output = dir.file("cam-%c.jpg");
    f.directory = dir.file("images");
    f.keep = 3;
    f.keep_forgotten = keep;
    ASSERT_TRUE(filesOpen(f));
    // Something of the user's in the folder stays.
    std::vector<std::function<void()>> posted;
    file_writer w(f, nullptr, [&](std::function<void()> fn) { posted.push_back(std::move(fn)); });
    w.start();
    w.write(imageOf("a", 500, 1));
    w.write(imageOf("b", 500, 2));
    // Queued behind both writes, so a's files are written first and then removed, while b's stay
    // in either case.
    w.forget("a");
    w.stop();
    EXPECT_EQ(std::filesystem::exists(dir.file("images/a")), keep);
    EXPECT_EQ(std::filesystem::exists(dir.file("cam-a.jpg")), keep);
    EXPECT_TRUE(std::filesystem::exists(dir.file("images/b/0000000001.jpg")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("cam-b.jpg")));
  }
}

TEST(FileWriter, MaxDiskBoundsEveryFolderOldestFirstFoundFilesIncluded) {
  support::temp_dir dir("disk");
  // From an earlier run: 3 images of 1000 bytes of camera "old".
  std::filesystem::create_directories(dir.file("images/old"));
  for (int k = 1; k <= 3; ++k) {
    support::writeFile(dir.file("images/old/000000000" + std::to_string(k) + ".jpg"),
                       std::string(1000, 'x'));
  }
  file_outputs f;
  f.directory = dir.file("images");
  // No limit per camera, so every removal below is due to max_disk.
  f.keep = 0;
  f.max_disk = 3500;
  ASSERT_TRUE(filesOpen(f));
  EXPECT_EQ(f.disk.bytes(), 3000u);
  std::vector<std::function<void()>> posted;
  file_writer w(f, nullptr, [&](std::function<void()> fn) { posted.push_back(std::move(fn)); });
  w.start();
  // Each write brings the total to 4000, over 3500, and one removal brings it back to 3000. Age
  // counts across cameras, so a/1 goes once the old ones are gone.
  w.write(imageOf("a", 1000, 1));  // 4000: old/1 goes
  w.write(imageOf("b", 1000, 2));  // old/2 goes
  w.write(imageOf("a", 1000, 3));  // old/3 goes
  w.write(imageOf("b", 1000, 4));  // a/1 goes
  w.stop();
  EXPECT_EQ(filesIn(dir.file("images/old")), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("images/a/0000000001.jpg")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("images/a/0000000002.jpg")));
  EXPECT_EQ(filesIn(dir.file("images/b")), 2u);
  EXPECT_EQ(f.disk.bytes(), 3000u);
  EXPECT_EQ(w.counts().disk_bytes, 3000u);
}

}  // namespace
