#include "net/pause.h"

#include <time.h>

#include <cerrno>

namespace {

constexpr long kNanosPerSecond = 1000000000L;

// A sleep wakes up tens of microseconds late; it is aimed this much before
// the end, and the rest is waited out on the clock.
constexpr long kSpinNanos = 60000;

timespec addNanos(timespec t, long nanos) {
  t.tv_sec += nanos / kNanosPerSecond;
  t.tv_nsec += nanos % kNanosPerSecond;
  if (t.tv_nsec >= kNanosPerSecond) {
    t.tv_nsec -= kNanosPerSecond;
    ++t.tv_sec;
  } else if (t.tv_nsec < 0) {
    t.tv_nsec += kNanosPerSecond;
    --t.tv_sec;
  }
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

void pacePause(unsigned microseconds) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long total = static_cast<long>(microseconds) * 1000L;
  const timespec end = addNanos(now, total);
  if (total > kSpinNanos) {
    const timespec wake = addNanos(end, -kSpinNanos);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
  }
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (before(now, end));
}
