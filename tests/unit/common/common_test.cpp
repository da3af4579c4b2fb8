/*
 * Checks xioctl against scripted ioctl failures, and checks errno_exit and fatal by the status and
 * text they end with. The fake ioctl takes its results from scripted_errors, indexed by
 * ioctl_calls; each parameterized case loads that script, zeroes the counter, makes one xioctl
 * call and compares result, errno and call count. The exiting functions run inside EXPECT_EXIT's
 * child process, so the test program itself carries on.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/errno_exit.h"
#include "common/fatal.h"
#include "common/xioctl.h"

namespace {

// The results the fake ioctl below gives, one per call; afterwards it succeeds.
std::vector<int> scripted_errors;
// Also the index of the next script entry, so it must go back to 0 whenever a new script is
// loaded.
int ioctl_calls = 0;

}  // namespace

// Replaces the C library's ioctl for this test program, so that xioctl can be
// driven through interrupted calls without a device.
extern "C" int ioctl(int, unsigned long, ...) {
  const size_t call = static_cast<size_t>(ioctl_calls++);
  // With three EINTR entries, calls 0 to 2 fail and call 3, past the end, returns 0: four calls in
  // all.
  if (call < scripted_errors.size() && scripted_errors[call] != 0) {
    errno = scripted_errors[call];
    return -1;
  }
  return 0;
}

namespace {

struct xioctl_case {
  const char* name;
  std::vector<int> errors;
  int result;
  int final_errno;  // checked only when the result is -1
  int calls;
};

void PrintTo(const xioctl_case& c, std::ostream* os) {
  *os << c.name << ": errors";
  for (int e : c.errors) *os << ' ' << strerrorname_np(e);
  *os << ", result " << c.result << " after " << c.calls << (c.calls == 1 ? " call" : " calls");
}

class Xioctl : public ::testing::TestWithParam<xioctl_case> {};

TEST_P(Xioctl, RepeatsOnlyInterruptedCalls) {
  const auto& c = GetParam();
  scripted_errors = c.errors;
  ioctl_calls = 0;
  int arg = 0;
  // Keeps an errno left by an earlier case from passing as this one's.
  errno = 0;
  const int r = xioctl(3, 0x5600, &arg);
  EXPECT_EQ(r, c.result);
  if (c.result == -1) {
    EXPECT_EQ(errno, c.final_errno);
  }
  // For EINTR, ENOTTY, EINTR the count is 2: the third entry must stay unused.
  EXPECT_EQ(ioctl_calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Xioctl,
    ::testing::Values(xioctl_case{"Success", {}, 0, 0, 1},
                      xioctl_case{"InterruptedThenSuccess", {EINTR, EINTR, EINTR}, 0, 0, 4},
                      xioctl_case{"OtherErrorsAreNotRepeated", {EINVAL}, -1, EINVAL, 1},
                      xioctl_case{"EagainIsTheCallersBusiness", {EINTR, EAGAIN}, -1, EAGAIN, 2},
                      xioctl_case{
                          "StopsAtTheFirstOtherError", {EINTR, ENOTTY, EINTR}, -1, ENOTTY, 2}),
    [](const ::testing::TestParamInfo<xioctl_case>& info) { return std::string(info.param.name); });

TEST(ErrnoExit, WritesNameErrnoAndMessageThenExits1) {
  // The pattern is matched against the child's stderr; the anchors make any extra output fail.
  EXPECT_EXIT(
      {
        errno = ENOENT;
        errno_exit("jpeg");
      },
      ::testing::ExitedWithCode(1), "^jpeg error 2, No such file or directory\n$");
  EXPECT_EXIT(
      {
        errno = EIO;
        errno_exit("VIDIOC_DQBUF");
      },
      ::testing::ExitedWithCode(1), "^VIDIOC_DQBUF error 5, Input/output error\n$");
}

// The message goes out exactly as formatted: no prefix, no newline of its own.
TEST(Fatal, WritesTheFormattedLineThenExits1) {
  EXPECT_EXIT(fatal("%s is no device\n", "/dev/null"), ::testing::ExitedWithCode(1),
              "^/dev/null is no device\n$");
  // Variadic arguments are not converted to fit the format, hence the u and ull suffixes for %u
  // and %llu.
  EXPECT_EXIT(fatal("%s: frame buffer %u holds %u bytes, less than one %dx%d frame of %llu bytes\n",
                    "/dev/video0", 1u, 100u, 640, 480, 614400ull),
              ::testing::ExitedWithCode(1),
              "^/dev/video0: frame buffer 1 holds 100 bytes, less than one 640x480 frame of 614400 "
              "bytes\n$");
  EXPECT_EXIT(fatal("Out of memory\n"), ::testing::ExitedWithCode(1), "^Out of memory\n$");
}

}  // namespace
