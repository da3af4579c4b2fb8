// camcast-recv under hostile and careless peers. Every case runs against the
// real receiver while a real camcast streams to it and a legitimate viewer
// reads /stream.mjpg, and checks that the attack took nothing from them: the
// camera stays connected, the viewer keeps at least 80% of its frame rate
// with no gap over a second, the receiver's memory stays within its budget,
// and its descriptors come back to where they were.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <filesystem>

#include "attacks.h"
#include "rig.h"
#include "support/files.h"
#include "support/process.h"

namespace {

using namespace hostile;

constexpr uint64_t MiB = 1 << 20;
// Room for the allocator and the program itself beside the budget.
constexpr uint64_t kRssSlack = 48 * MiB;

struct baseline {
  window quiet;
  size_t descriptors = 0;
  uint64_t rss = 0;
};

baseline settle(rig& r) {
  baseline b;
  b.quiet = r.measureQuiet(6s);
  b.descriptors = r.descriptors();
  b.rss = r.rss();
  return b;
}

// What every case checks once its attack is over.
void expectUnharmed(rig& r, const baseline& b, const window& w, uint64_t budget) {
  EXPECT_TRUE(r.cameraConnected()) << r.cameraErr() << r.receiverErr();
  EXPECT_GE(w.fps, 0.8 * b.quiet.fps) << "without attack " << b.quiet.fps << " fps";
  EXPECT_LE(w.max_gap, 1.0) << "without attack the longest gap was " << b.quiet.max_gap << " s";
  EXPECT_LE(w.rss_max, b.rss + budget + kRssSlack) << "before the attack " << b.rss;
  // Stalled peers are closed by the write timeout (10 s) at the latest.
  EXPECT_TRUE(r.descriptorsBackTo(b.descriptors, 30s))
      << r.descriptors() << " against " << b.descriptors;
  EXPECT_TRUE(r.receiverRunning());
}

TEST(Hostile, IdleConnectionsAndForgedSourcesTakeNoCamerasSlot) {
  rig r({.receiver_args = {"--tcp-idle-timeout", "3"}});
  std::string why;
  ASSERT_TRUE(r.start(why)) << why;
  const baseline b = settle(r);
  idle_result got;
  const window w = r.measure([&] { got = idleConnectionsAndDatagrams(r, 8s); });
  EXPECT_EQ(got.connections, 64u);
  EXPECT_EQ(got.datagrams, 200u);
  // Each was refused or, idle past its deadline, closed.
  EXPECT_EQ(got.closed_by_receiver, got.connections);
  expectUnharmed(r, b, w, 256 * MiB);
}

TEST(Hostile, StalledViewersOfLargeImagesAreBoundedByTheMemoryBudget) {
  rig r({.receiver_args = {"--max-memory", "64M"}});
  std::string why;
  ASSERT_TRUE(r.start(why)) << why;
  const baseline b = settle(r);
  viewers_result got;
  const window w = r.measure([&] { got = stalledViewersAfterLargeImages(r, 300, MiB / 2, 2s); });
  EXPECT_EQ(got.images, 300u);
  EXPECT_GE(got.opened, 256u);  // the HTTP connection cap may refuse the rest
  expectUnharmed(r, b, w, 64 * MiB);
}

TEST(Hostile, ViewersUpToTheDescriptorLimitLeaveRoomForEveryoneElse) {
  rig r({.receiver_args = {}, .nofile = 256});
  std::string why;
  ASSERT_TRUE(r.start(why)) << why;
  const baseline b = settle(r);
  limit_result got;
  const window w = r.measure([&] { got = viewersUpToTheLimit(r, 300, 2s); });
  EXPECT_EQ(got.opened, 300u);
  EXPECT_TRUE(got.stats_answered);
  EXPECT_TRUE(got.camera_admitted);
  EXPECT_TRUE(got.file_written);
  expectUnharmed(r, b, w, 256 * MiB);
  // A failing accept is told at most once every few seconds.
  const std::string err = r.receiverErr();
  size_t accept_lines = 0;
  for (size_t at = 0; (at = err.find("accept", at)) != std::string::npos; ++at) ++accept_lines;
  EXPECT_LE(accept_lines, 1 + static_cast<size_t>(w.seconds / 5) + 1) << err;
}

TEST(Hostile, AStallInTheMiddleOfATcpRecordKeepsTheImage) {
  rig r({});
  std::string why;
  ASSERT_TRUE(r.start(why)) << why;
  const baseline b = settle(r);
  stall_result got;
  const window w = r.measure([&] { got = stallInARecord(r, 1s); });
  ASSERT_TRUE(got.sent);
  EXPECT_TRUE(statsShowImage(r, got.port, 1, got.size)) << r.receiverErr();
  expectUnharmed(r, b, w, 256 * MiB);
}

// -o and -d name a regular file and a directory, or a link to one; anything
// else is refused at start and left as it was.
TEST(Hostile, OutputPathsThatAreNoRegularFileAreRefusedLinksWrittenThrough) {
  rig r({});
  const std::string d = r.dir();
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
  const bool device = mknod((d + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  {
    std::FILE* f = std::fopen((d + "/plain").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  struct {
    std::string option, path, message;
  } cases[] = {
      {"-o", d + "/fifo",
       "camcast-recv: " + d + "/fifo is not a regular file; -o names the file to write\n"},
      {"-o", d + "/null",
       "camcast-recv: " + d + "/null is not a regular file; -o names the file to write\n"},
      {"-d", d + "/fifo", "camcast-recv: cannot write into " + d + "/fifo: Not a directory\n"},
      {"-d", d + "/null", "camcast-recv: cannot write into " + d + "/null: Not a directory\n"},
      {"-d", d + "/plain", "camcast-recv: cannot write into " + d + "/plain: Not a directory\n"},
  };
  for (const auto& c : cases) {
    if (c.path == d + "/null" && !device) continue;  // no device nodes without the privilege
    const support::run_result run = support::runProgram(
        {RECV_BINARY, "-a", "127.0.0.1", "-p", "0", "--no-http", c.option, c.path}, {}, 10s);
    EXPECT_EQ(run.status(), 1) << c.path << " was taken";
    EXPECT_EQ(run.err, c.message);
    struct stat st {};
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode) && c.path != d + "/plain") << c.path << " was replaced";
  }
  if (device) {
    struct stat st {};
    ASSERT_EQ(lstat((d + "/null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }

  // Links: the images go to the file and directory they name, the links stay.
  std::filesystem::create_directory(d + "/images");
  std::filesystem::create_symlink(d + "/target.jpg", d + "/link.jpg");
  std::filesystem::create_directory_symlink(d + "/images", d + "/dirlink");
  rig linked({.receiver_args = {"-o", d + "/link.jpg", "-d", d + "/dirlink"}});
  std::string why;
  ASSERT_TRUE(linked.start(why)) << why;
  const auto until = clock_type::now() + 10s;
  while (clock_type::now() < until &&
         (!std::filesystem::exists(d + "/target.jpg") || std::filesystem::is_empty(d + "/images")))
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::is_symlink(d + "/link.jpg"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(d + "/target.jpg")));
  EXPECT_GT(std::filesystem::file_size(d + "/target.jpg"), 0u);
  EXPECT_TRUE(std::filesystem::is_symlink(d + "/dirlink"));
  EXPECT_FALSE(std::filesystem::is_empty(d + "/images"));
  EXPECT_TRUE(linked.cameraConnected());
}

// The bytes waiting in the send queue of the loopback TCP socket on local
// port port (the tx_queue of /proc/net/tcp), 0 when there is none.
uint64_t sendQueue(int port) {
  std::istringstream in(support::readFile("/proc/net/tcp"));
  std::string line;
  char local[64];
  std::getline(in, line);
  while (std::getline(in, line)) {
    unsigned long long tx = 0, rx = 0;
    unsigned state = 0;
    if (std::sscanf(line.c_str(), " %*d: %63s %*s %x %llx:%llx", local, &state, &tx, &rx) != 4)
      continue;
    const char* colon = std::strchr(local, ':');
    if (colon && std::strtol(colon + 1, nullptr, 16) == port) return tx;
  }
  return 0;
}

TEST(Hostile, CamcastAgainstATcpReceiverThatNeverReadsEndsWithALine) {
  rig r({.receiver_args = {}, .nofile = 0, .camera = false, .viewer = false});
  // A listener that accepts and never reads, with the smallest receive buffer.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 1;
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  support::child_process cam;
  // Large frames fill the buffers of the connection sooner.
  ASSERT_TRUE(
      startCamera(cam, r.dir(), ntohs(a.sin_port), "30", {"-W", "1280", "-H", "720", "-q", "95"}))
      << cam.error();
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  sockaddr_in camera{};
  len = sizeof camera;
  getpeername(peer, reinterpret_cast<sockaddr*>(&camera), &len);
  // The buffers of the connection take a few seconds to fill; from the
  // moment camcast's send queue stops growing, it has 15 s to give up.
  uint64_t queued = 0;
  auto last_progress = clock_type::now();
  const auto bound = clock_type::now() + 90s;
  while (!cam.wait(100ms) && clock_type::now() < bound) {
    const uint64_t now_queued = sendQueue(ntohs(camera.sin_port));
    if (now_queued != queued) {
      queued = now_queued;
      last_progress = clock_type::now();
    }
  }
  const double stalled_for =
      std::chrono::duration<double>(clock_type::now() - last_progress).count();
  EXPECT_TRUE(cam.ended()) << "camcast still blocked after 90 s";
  EXPECT_LE(stalled_for, 15.0) << "camcast ended " << stalled_for << " s after its last progress";
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(cam.status(), 1);
  const std::string err = support::readFile(r.dir() + "/camcast.err");
  EXPECT_NE(err.find("\nTCP send: Connection timed out\n"), std::string::npos) << err;
  close(peer);
  close(listener);
}

}  // namespace
