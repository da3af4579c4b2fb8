/*
 * Checks the two decisions about names in the store: which path an output name finally leads to,
 * and which file names count as numbered images. The first test builds real files, links and a
 * pipe in a temporary directory, because the answer depends on what the file system holds. The
 * second works on strings alone. Both run through a table of inputs with the result expected for
 * each.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "recv/store/paths.h"
#include "support/temp_dir.h"

namespace {

using namespace camcast::recv;

TEST(OutputTarget, RegularFilesAndLinksToThemAreWrittenAnythingElseRefused) {
  support::temp_dir f("recv-target");
  const std::string d = f.path;
  std::ofstream(d + "/plain") << "x";
  // A pipe with no reader; opening it for writing would block, so it must be refused by its type.
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(d + "/dir");
  // The target "plain" counts from the directory of the link, not from the one the test runs in.
  std::filesystem::create_symlink("plain", d + "/rel");              // relative, to a file
  std::filesystem::create_symlink(d + "/rel", d + "/chain");         // a link to a link
  std::filesystem::create_symlink(d + "/new.jpg", d + "/dangling");  // to a file not there yet
  std::filesystem::create_symlink(d + "/fifo", d + "/tofifo");
  // A link to itself, which ends in the system's error for too many links.
  std::filesystem::create_symlink(d + "/loop", d + "/loop");
  struct {
    std::string path, resolved, error;
  } const cases[] = {
      {d + "/plain", d + "/plain", ""},
      {d + "/missing.jpg", d + "/missing.jpg", ""},
      {d + "/rel", d + "/plain", ""},
      {d + "/chain", d + "/plain", ""},
      {d + "/dangling", d + "/new.jpg", ""},
      {d + "/fifo", "", d + "/fifo is not a regular file; -o names the file to write"},
      {d + "/dir", "", "cannot write " + d + "/dir: Is a directory"},
      {d + "/tofifo", "", d + "/tofifo is not a regular file; -o names the file to write"},
      {d + "/loop", "", "cannot write " + d + "/loop: Too many levels of symbolic links"},
      {"/dev/null", "", "/dev/null is not a regular file; -o names the file to write"},
  };
  for (const auto& c : cases) {
    const result<std::string> resolved = resolveOutputFile(c.path);
    // Compared for accepted paths too, where an empty text means success.
    EXPECT_EQ(resolved.error, c.error) << c.path;
    if (c.error.empty()) {
      // Both sides are made canonical, as the temporary directory may itself lie behind a link.
      // The weak form accepts a last part that does not exist, such as new.jpg.
      EXPECT_EQ(std::filesystem::weakly_canonical(resolved.value),
                std::filesystem::weakly_canonical(c.resolved))
          << c.path;
    }
  }
}

TEST(OutputTarget, NumberedNamesPastTenDigits) {
  struct {
    const char* name;
    bool ok;
    uint64_t number;
  } const cases[] = {
      {"0000000042.jpg", true, 42},
      {"9999999999.jpg", true, 9999999999ull},
      {"10000000000.jpg", true, 10000000000ull},
      {"18446744073709551615.jpg", true, 18446744073709551615ull},
      {"18446744073709551616.jpg", false, 0},  // past 64 bits
      {"000000042.jpg", false, 0},             // under ten digits: not ours
      {"00000000x2.jpg", false, 0},
      {"0000000042.jpeg", false, 0},
      {".0000000042.jpg.Ab12Cd", false, 0},  // a temporary file
  };
  for (const auto& c : cases) {
    uint64_t n = 0;
    EXPECT_EQ(parseNumberedName(c.name, n), c.ok) << c.name;
    // The number matters for accepted names alone.
    if (c.ok) {
      EXPECT_EQ(n, c.number) << c.name;
    }
  }
}

}  // namespace
