#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// What is left to read on fd until its end, at most limit.
std::string readToEnd(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The child reads what the test writes and the test reads what it writes,
// through the pipes; the end of its input is the end of the test's writing.
TEST(ChildProcess, PipesForInputAndOutput) {
  support::child_process c;
  support::spawn_options o;
  o.stdin_pipe = true;
  o.stdout_pipe = true;
  ASSERT_TRUE(c.start({"cat"}, o)) << c.error();
  ASSERT_GE(c.stdinFd(), 0);
  ASSERT_GE(c.stdoutFd(), 0);
  const std::string text(200000, 'c');  // more than a pipe holds: written while cat reads
  std::string got;
  std::thread reader([&] { got = readToEnd(c.stdoutFd(), 20s); });
  EXPECT_TRUE(c.writeStdin(text.data(), text.size()));
  c.closeStdin();
  EXPECT_EQ(c.stdinFd(), -1);
  reader.join();
  EXPECT_TRUE(got == text) << got.size() << " bytes came back";
  ASSERT_TRUE(c.wait(10s));
  EXPECT_EQ(c.exitCode(), 0);
}

// Without the pipes, input and output stay files (here /dev/null and a file).
TEST(ChildProcess, FilesWithoutPipes) {
  support::temp_dir dir("process");
  support::child_process c;
  support::spawn_options o;
  o.stdout_path = dir.file("out");
  ASSERT_TRUE(c.start({"sh", "-c", "cat; echo done"}, o)) << c.error();
  EXPECT_EQ(c.stdinFd(), -1);
  EXPECT_EQ(c.stdoutFd(), -1);
  ASSERT_TRUE(c.wait(10s));
  EXPECT_EQ(support::readFile(dir.file("out")), "done\n");
}

TEST(WaitForLine, TakesOnlyWholeLines) {
  support::temp_dir dir("lines");
  const std::string path = dir.file("err");
  ASSERT_TRUE(support::writeFile(path, "first\nlistening on 127.0.0.1:12"));
  EXPECT_EQ(support::waitForLine(path, "listening on", 50ms), "") << "a line not yet ended";
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    support::writeFile(path, "first\nlistening on 127.0.0.1:1234\nlistening on again\n");
  });
  EXPECT_EQ(support::waitForLine(path, "listening on", 10s), "listening on 127.0.0.1:1234");
  writer.join();
  EXPECT_EQ(support::waitForLine(dir.file("missing"), "x", 20ms), "");
}

}  // namespace
