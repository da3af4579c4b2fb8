// The images on disk: the latest one and the numbered ones.

#include "recv/store/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "recv/store/files.h"
#include "recv/options.h"
#include "recv/ingest/stats.h"
#include "support/files.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/test_images.h"
#include "support/wire.h"

using namespace camcast::recv;
using std::chrono::milliseconds;

namespace {

using support::makeImage;
using support::readBytes;
using support::temp_dir;

// Writes images through filesOpen and filesWrite into temporary directories and reads the disk
// back, byte for byte and name by name. filesOpen comes first each time: it checks the places, and
// its error text is what the refusal tests compare. filesWrite then updates the latest file and
// the camera's numbered folder. The listing used for this gives an empty set for a directory that
// cannot be opened, and it keeps names such as .x, so a hidden leftover would make an exact
// comparison fail.
std::set<std::string> list(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (const dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
      names.insert(e->d_name);
  if (d) closedir(d);
  return names;
}

// An image of the first camera unless told otherwise.
published_image publishedOf(const std::vector<uint8_t>& bytes, const std::string& camera = "cam",
                            bool primary = true) {
  published_image p;
  // The image gets its own copy of the bytes, so the caller's vector may change or go away
  // afterwards.
  p.jpeg = std::make_shared<const std::vector<uint8_t>>(bytes);
  p.camera = camera;
  p.primary = primary;
  return p;
}

// With 7 as the highest number found, the four images become 8, 9, 10 and 11. Keeping 3 leaves 9
// to 11, so the files from the earlier run count towards the limit and go too. notes.txt has no
// number and is left alone, as are the dir- files outside the folder.
TEST(Files, LatestReplacedWholeAndDirectoryKeepsTheLastN) {
  temp_dir t;
  // Two images already there from an earlier run: numbering goes on after them.
  for (const char* name : {"0000000007.jpg", "0000000003.jpg"})
    std::ofstream(t.path + "/dir-" + name);
  mkdir((t.path + "/all").c_str(), 0755);
  mkdir((t.path + "/all/cam").c_str(), 0755);
  for (const char* name : {"0000000007.jpg", "0000000003.jpg", "notes.txt"})
    std::ofstream(t.path + "/all/cam/" + name) << "x";
  file_outputs f;
  f.output = t.path + "/latest.jpg";
  f.directory = t.path + "/all";
  f.keep = 3;
  const result<> opened = filesOpen(f);
  ASSERT_TRUE(opened.ok()) << opened.error;
  std::vector<std::vector<uint8_t>> images;
  for (uint32_t i = 0; i < 4; ++i) {
    images.push_back(makeImage(1000 + i, i));
    filesWrite(f, publishedOf(images.back()));
    // Checked after each write, so the latest file has to be right at every step and not just at
    // the end.
    EXPECT_EQ(readBytes(f.output), images.back());
  }
  EXPECT_EQ(list(t.path + "/all"), (std::set<std::string>{"cam"}));
  EXPECT_EQ(list(t.path + "/all/cam"), (std::set<std::string>{"0000000009.jpg", "0000000010.jpg",
                                                              "0000000011.jpg", "notes.txt"}));
  EXPECT_EQ(readBytes(t.path + "/all/cam/0000000011.jpg"), images[3]);
  // images[0] was number 8, so number 9 holds images[1].
  EXPECT_EQ(readBytes(t.path + "/all/cam/0000000009.jpg"), images[1]);
  // No temporary file left behind.
  EXPECT_EQ(list(t.path), (std::set<std::string>{"all", "dir-0000000003.jpg", "dir-0000000007.jpg",
                                                 "latest.jpg"}));
  struct stat st {};
  ASSERT_EQ(stat(f.output.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, f.mode);
}

TEST(Files, ALinkIsWrittenThroughAndNumberingGoesOnPastTenDigits) {
  temp_dir t;
  mkdir((t.path + "/real").c_str(), 0755);
  // The target does not exist yet: filesOpen has to accept a link that still points to nothing.
  ASSERT_EQ(symlink((t.path + "/real/latest.jpg").c_str(), (t.path + "/latest.jpg").c_str()), 0);
  // A relative target is resolved from the folder that holds the link, here t.path.
  ASSERT_EQ(symlink("real", (t.path + "/all").c_str()), 0);
  mkdir((t.path + "/real/cam").c_str(), 0755);
  // As text 12345678901 sorts before 9999999999, as a number it is larger. The next file is
  // 12345678902 only if the names are compared by value.
  std::ofstream(t.path + "/real/cam/9999999999.jpg") << "x";
  std::ofstream(t.path + "/real/cam/12345678901.jpg") << "x";
  file_outputs f;
  f.output = t.path + "/latest.jpg";
  f.directory = t.path + "/all";
  f.keep = 0;
  const result<> opened = filesOpen(f);
  ASSERT_TRUE(opened.ok()) << opened.error;
  const auto image = makeImage(500, 1);
  filesWrite(f, publishedOf(image));
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not tell whether a plain file
  // had taken its place.
  ASSERT_EQ(lstat(f.output.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_EQ(readBytes(t.path + "/real/latest.jpg"), image);
  EXPECT_EQ(readBytes(t.path + "/real/cam/12345678902.jpg"), image);
}

TEST(Files, KeepZeroKeepsAll) {
  temp_dir t;
  file_outputs f;
  f.directory = t.path + "/new";  // created when missing
  f.keep = 0;
  const result<> opened = filesOpen(f);
  ASSERT_TRUE(opened.ok()) << opened.error;
  for (uint32_t i = 0; i < 5; ++i) filesWrite(f, publishedOf(makeImage(100, i)));
  EXPECT_EQ(list(f.directory + "/cam").size(), 5u);
}

TEST(Files, EveryCameraItsOwnFilesAndTheFirstOneWithoutPercentC) {
  temp_dir t;
  file_outputs f;
  f.output = t.path + "/%c-100%%.jpg";
  f.directory = t.path + "/all";
  f.keep = 2;
  f.max_folders = 1;  // a folder let go is read again: its numbers go on
  ASSERT_TRUE(filesOpen(f).ok());
  std::vector<std::vector<uint8_t>> a, b;
  // The cameras take turns, so with room for one folder each write needs the one that was just let
  // go. Both must still reach number 3, with files 2 and 3 kept.
  for (uint32_t i = 0; i < 3; ++i) {
    a.push_back(makeImage(500 + i, i));
    filesWrite(f, publishedOf(a.back(), "door", true));
    b.push_back(makeImage(700 + i, 10 + i));
    filesWrite(f, publishedOf(b.back(), "10.0.0.2", false));
  }
  // In the pattern %c becomes the camera and %% a single percent sign.
  EXPECT_EQ(readBytes(t.path + "/door-100%.jpg"), a.back());
  EXPECT_EQ(readBytes(t.path + "/10.0.0.2-100%.jpg"), b.back());
  EXPECT_EQ(list(t.path + "/all/door"),
            (std::set<std::string>{"0000000002.jpg", "0000000003.jpg"}));
  EXPECT_EQ(readBytes(t.path + "/all/door/0000000003.jpg"), a[2]);
  EXPECT_EQ(readBytes(t.path + "/all/10.0.0.2/0000000003.jpg"), b[2]);
  EXPECT_EQ(list(t.path + "/all/10.0.0.2").size(), 2u);

  // Without %c, the file holds the first camera's images only.
  file_outputs g;
  g.output = t.path + "/first.jpg";
  ASSERT_TRUE(filesOpen(g).ok());
  filesWrite(g, publishedOf(a[0], "door", true));
  // This later image is not from the primary camera, so the file must still hold a[0] afterwards.
  filesWrite(g, publishedOf(b[0], "10.0.0.2", false));
  EXPECT_EQ(readBytes(g.output), a[0]);

  // Read once from left to right: %c gives yard, %% gives %, the c after it is plain text, and the
  // last %c gives yard. Replacing %% in a pass of its own first would turn the middle into another
  // %c.
  EXPECT_EQ(outputPath("/run/%c/x%%c%c", "yard"), "/run/yard/x%cyard");
  file_outputs h;
  // outputPath fills in %c anywhere, as above, but filesOpen refuses it in a folder name.
  h.output = t.path + "/%c/latest.jpg";
  EXPECT_EQ(filesOpen(h).error,
            "cannot write " + h.output + ": %c may stand in the file name only");
}

TEST(Files, UnwritablePlacesAreRefused) {
  temp_dir t;
  std::ofstream(t.path + "/plain") << "x";
  mkdir((t.path + "/sub").c_str(), 0755);
  // An empty output or directory leaves that kind of file out, so each case tests one place. The
  // messages include the system's own error text. The a/b case shows that only the last folder of
  // a path is created, not its parents.
  struct {
    std::string output, directory, message;
  } const cases[] = {
      {t.path + "/missing/latest.jpg", "",
       "cannot write " + t.path + "/missing/latest.jpg: No such file or directory"},
      {t.path + "/plain/latest.jpg", "",
       "cannot write " + t.path + "/plain/latest.jpg: Not a directory"},
      {t.path + "/sub", "", "cannot write " + t.path + "/sub: Is a directory"},
      {"", t.path + "/plain", "cannot write into " + t.path + "/plain: Not a directory"},
      {"", t.path + "/a/b",
       "cannot create directory " + t.path + "/a/b: No such file or directory"},
      {t.path + "/fifo", "", t.path + "/fifo is not a regular file; -o names the file to write"},
      {t.path + "/tofifo", "",
       t.path + "/tofifo is not a regular file; -o names the file to write"},
      {"", t.path + "/fifo", "cannot write into " + t.path + "/fifo: Not a directory"},
  };
  // Opening a FIFO for writing normally blocks until somebody reads, so filesOpen has to refuse it
  // without waiting there.
  ASSERT_EQ(mkfifo((t.path + "/fifo").c_str(), 0600), 0);
  // A link to a FIFO is refused like the FIFO, with the link's name in the message.
  ASSERT_EQ(symlink((t.path + "/fifo").c_str(), (t.path + "/tofifo").c_str()), 0);
  for (const auto& c : cases) {
    file_outputs f;
    f.output = c.output;
    f.directory = c.directory;
    const result<> opened = filesOpen(f);
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.error, c.message);
  }
}

TEST(Files, AtomicWriteReportsFailure) {
  temp_dir t;
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_TRUE(writeFileAtomic(t.path + "/a", data, sizeof data, 0644).ok());
  EXPECT_EQ(readBytes(t.path + "/a"), std::vector<uint8_t>(data, data + 3));
  mkdir((t.path + "/d").c_str(), 0755);
  std::ofstream(t.path + "/d/x") << "x";  // a non-empty directory cannot be replaced
  const result<> written = writeFileAtomic(t.path + "/d", data, sizeof data, 0644);
  EXPECT_FALSE(written.ok());
  // Only the start of the message is compared; the reason after it is left open.
  EXPECT_NE(written.error.find("cannot write " + t.path + "/d: "), std::string::npos)
      << written.error;
  // After the failed write, too, no temporary file may remain beside the target.
  EXPECT_EQ(list(t.path), (std::set<std::string>{"a", "d"}));
}

}  // namespace
