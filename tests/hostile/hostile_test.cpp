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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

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

TEST(Hostile, StalledSnapshotsOfLargeImagesAreBoundedByTheMemoryBudget) {
  rig r({.receiver_args = {"--max-memory", "64M"}});
  std::string why;
  ASSERT_TRUE(r.start(why)) << why;
  const baseline b = settle(r);
  snapshots_result got;
  // Larger than a socket's send buffer (4 MiB at most), so that the image
  // stays in the receiver's memory. Without the budget, each of these would
  // hold an image of its own: 800 MiB.
  const window w = r.measure([&] { got = stalledSnapshotsAfterLargeImages(r, 100, 8 * MiB, 2s); });
  EXPECT_EQ(got.images, 100u);
  EXPECT_EQ(got.opened, 100u);
  expectUnharmed(r, b, w, 64 * MiB);
}

// The /stats.json document of r, or "" (with a failure) when it is not answered.
std::string stats(const rig& r) {
  int status = 0;
  const std::string json = r.httpGet("/stats.json", 5s, status);
  EXPECT_EQ(status, 200) << r.receiverErr();
  return json;
}

// The sender entry of /stats.json for name ("udp 127.0.0.1"), or "".
std::string senderEntry(const std::string& json, const std::string& name) {
  const auto at = json.find("{\"sender\":\"" + name);
  if (at == std::string::npos) return "";
  const auto next = json.find("{\"sender\":", at + 1);
  return json.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// The named camera's sender slot is its own: a crowd of senders that keep
// delivering, from other addresses, filling every slot while camcast is
// away, does not keep it out when it comes back (as its unit restarts it).
TEST(Hostile, ANamedCameraComesBackThroughACrowdOfDeliveringSenders) {
  struct {
    const char* name;
    bool udp;
  } cases[] = {{"UDP", true}, {"TCP", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A short idle time makes the absent camera's slot stale soon, so that
    // the crowd can take it as the report had it.
    rig r({.receiver_args = {"--name", "127.0.0.1=door", "--tcp-idle-timeout", "3"},
           .camera_udp = c.udp});
    std::string why;
    ASSERT_TRUE(r.start(why)) << why;
    const baseline b = settle(r);
    r.stopCamera();
    std::this_thread::sleep_for(3500ms);  // its sender is stale now
    crowd_result got;
    std::thread crowd([&] { got = c.udp ? udpCrowd(r, 32, 1s, 12s) : tcpCrowd(r, 4, 8, 1s, 12s); });
    std::this_thread::sleep_for(2s);  // every slot is held by a delivering sender
    ASSERT_TRUE(r.restartCamera(why)) << why;
    std::this_thread::sleep_for(3s);  // camcast starts and sends
    const window w = r.measureQuiet(6s);
    crowd.join();
    EXPECT_EQ(got.senders, 32u) << "the crowd did not deliver throughout";
    EXPECT_GE(w.fps, 0.8 * b.quiet.fps) << "without the crowd " << b.quiet.fps << " fps\n"
                                        << r.receiverErr();
    EXPECT_TRUE(r.cameraConnected()) << r.cameraErr();
    const std::string json = stats(r);
    EXPECT_NE(senderEntry(json, std::string(c.udp ? "udp" : "tcp") + " 127.0.0.1"), "") << json;
    EXPECT_TRUE(r.receiverRunning());
  }
}

// --only-named and --allow turn strangers away before anything is kept for
// them: no sender, no camera, no connection left open.
TEST(Hostile, OnlyNamedAndAllowedSendersAreTaken) {
  const uint32_t stranger1 = (127u << 24) | 9, stranger2 = (127u << 24) | (5u << 16) | 5;
  const uint32_t allowed = (127u << 24) | 2;
  struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<uint32_t> refused, taken;
  } cases[] = {
      {"--only-named",
       {"--name", "127.0.0.1=door", "--only-named"},
       {stranger1, stranger2, allowed},
       {}},
      {"--allow",
       {"--allow", "127.0.0.0/30", "--allow", "10.0.0.0/8"},
       {stranger1, stranger2},
       {allowed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r({.receiver_args = c.args});
    std::string why;
    ASSERT_TRUE(r.start(why)) << why;
    const baseline b = settle(r);
    stranger_result refused, taken;
    const window w = r.measure([&] {
      refused = strangers(r, c.refused);
      taken = strangers(r, c.taken);
    });
    EXPECT_EQ(refused.datagrams, c.refused.size());
    EXPECT_EQ(refused.connections, c.refused.size());
    EXPECT_EQ(refused.closed_by_receiver, refused.connections);
    const std::string json = stats(r);
    EXPECT_EQ(jsonNumberAt(json, "datagrams_not_allowed"), static_cast<long long>(c.refused.size()))
        << json;
    EXPECT_EQ(jsonNumberAt(json, "connections_not_allowed"),
              static_cast<long long>(c.refused.size()));
    // Only the camera (and the allowed one) were ever senders or cameras.
    EXPECT_EQ(jsonNumberAt(json, "udp_senders"), static_cast<long long>(c.taken.size())) << json;
    EXPECT_EQ(jsonNumberAt(json, "senders_forgotten"), 0) << json;
    for (uint32_t a : c.refused) {
      const std::string text = "127." + std::to_string((a >> 16) & 255) + "." +
                               std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
      EXPECT_EQ(json.find(text), std::string::npos) << text << " was kept: " << json;
    }
    if (!c.taken.empty()) {
      EXPECT_NE(senderEntry(json, "udp 127.0.0.2"), "") << json;
      EXPECT_NE(senderEntry(json, "tcp 127.0.0.2:"), "") << json;
    }
    expectUnharmed(r, b, w, 256 * MiB);
  }
  // A named address that --allow would refuse is a mistake said at start.
  const support::run_result run =
      support::runProgram({RECV_BINARY, "-a", "127.0.0.1", "-p", "0", "--no-http", "--allow",
                           "10.0.0.0/8", "--name", "127.0.0.1=door"},
                          {}, 10s);
  EXPECT_EQ(run.status(), 1);
  EXPECT_EQ(run.err, "camcast-recv: --name 127.0.0.1=door is outside every --allow network\n");
  for (const char* bad : {"10.0.0.0/33", "10.0.0.1/8", "nonsense", "::1/129"}) {
    const support::run_result r2 = support::runProgram(
        {RECV_BINARY, "-a", "127.0.0.1", "-p", "0", "--no-http", "--allow", bad}, {}, 10s);
    EXPECT_EQ(r2.status(), 1) << bad;
    EXPECT_NE(r2.err.find("--allow"), std::string::npos) << r2.err;
  }
}

// Half-sent requests take no more than their address's share of the
// connections, and only for --header-timeout.
TEST(Hostile, HalfSentRequestsLeaveRoomForANewViewer) {
  rig r({.receiver_args = {"--max-http", "64"}});
  std::string why;
  ASSERT_TRUE(r.start(why)) << why;
  const baseline b = settle(r);
  half_sent_result got;
  const auto from = clock_type::now();
  const window w = r.measure([&] { got = halfSentRequests(r, (127u << 24) | 2, 100, 7s); });
  EXPECT_EQ(got.opened, 100u);
  EXPECT_TRUE(got.viewer_served);
  EXPECT_LE(got.viewer_wait, 1.0);
  EXPECT_TRUE(got.stats_answered);
  // Beyond 16 refused at once, the rest closed after 5 s.
  EXPECT_EQ(got.closed_by_receiver, got.opened);
  EXPECT_LE(std::chrono::duration<double>(clock_type::now() - from).count(), 60.0);
  expectUnharmed(r, b, w, 256 * MiB);
}

// Every image begun and not published counts under its cause, whether its
// sender is still listed or not.
TEST(Hostile, EveryBegunImageThatIsNotPublishedIsCounted) {
  rig r({.receiver_args = {"--tcp-idle-timeout", "2", "--max-senders", "4"}});
  std::string why;
  ASSERT_TRUE(r.start(why)) << why;
  const baseline b = settle(r);
  const std::string before = stats(r);
  const long long dropped_before = jsonNumberAt(before, "images_dropped");
  size_t begun = 0;
  const window w = r.measure([&] { begun = cutOffImages(r, 4); });
  EXPECT_EQ(begun, 2u + 4u + 3u);
  // Those left unfinished are dropped after the idle time.
  std::string json;
  const auto until = clock_type::now() + 10s;
  do {
    std::this_thread::sleep_for(200ms);
    json = stats(r);
  } while (jsonNumberAt(json, "images_dropped") < dropped_before + static_cast<long long>(begun) &&
           clock_type::now() < until);
  EXPECT_EQ(jsonNumberAt(json, "images_dropped"), dropped_before + static_cast<long long>(begun))
      << json;
  // The totals by cause come before the senders' own.
  const auto drops = json.find("\"drops\":{");
  ASSERT_NE(drops, std::string::npos) << json;
  ASSERT_LT(drops, json.find("\"senders\":[")) << json;
  EXPECT_EQ(jsonNumberAt(json, "cut_off", drops), static_cast<long long>(begun)) << json;
  long long sum = 0;
  for (const char* cause : {"gap", "repeat", "out_of_order", "not_jpeg", "too_large", "cut_off"})
    sum += jsonNumberAt(json, cause, drops);
  EXPECT_EQ(sum, jsonNumberAt(json, "images_dropped"));
  expectUnharmed(r, b, w, 256 * MiB);
}

// Writes of -o and -d on a file system where each write() and rename()
// takes 500 ms: the viewers and the reception go on at full pace, and the
// images the files cannot take are dropped from the queue and counted.
TEST(Hostile, ASlowFileSystemStallsNeitherReceptionNorViewers) {
  support::temp_dir slow_parent("hostile-slow");
  const std::string base = std::filesystem::canonical(slow_parent.path).string();
  const std::string slow = base + "/slow", control = base + "/delay";
  std::filesystem::create_directory(slow);
  auto setDelay = [&](const char* ms) {
    std::FILE* f = std::fopen(control.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(ms, f);
    std::fclose(f);
  };
  setDelay("0");
  rig r(
      {.receiver_args = {"-d", slow + "/images", "-k", "5"},
       .output = slow + "/latest.jpg",
       .receiver_env = {
           {"LD_PRELOAD", SLOW_FS_PRELOAD}, {"SLOW_FS_DIR", slow}, {"SLOW_FS_CONTROL", control}}});
  std::string why;
  ASSERT_TRUE(r.start(why)) << why;
  const baseline b = settle(r);
  const std::string before = stats(r);
  setDelay("500");
  const window w = r.measureQuiet(8s);
  setDelay("0");
  EXPECT_GE(w.fps, 0.8 * b.quiet.fps) << "with a fast disk " << b.quiet.fps << " fps";
  EXPECT_LE(w.max_gap, 1.0);
  const std::string json = stats(r);
  EXPECT_EQ(jsonNumberAt(json, "images_dropped"), jsonNumberAt(before, "images_dropped")) << json;
  // Every image the camera sent was received: as many as before, at its pace.
  EXPECT_GE(jsonNumberAt(json, "images_complete") - jsonNumberAt(before, "images_complete"),
            static_cast<long long>(0.8 * b.quiet.fps * w.seconds))
      << json;
  const auto files = json.find("\"files\":{");
  ASSERT_NE(files, std::string::npos) << json;
  // Each image takes 2 s to store (a write and a rename for each of the two
  // places): most of them are dropped from the queue, and counted.
  EXPECT_GT(jsonNumberAt(json, "dropped", files), 0) << json;
  EXPECT_GT(jsonNumberAt(json, "written", files), 0) << json;
  EXPECT_TRUE(std::filesystem::exists(slow + "/latest.jpg"));
  expectUnharmed(r, b, w, 256 * MiB);
}

// The files of cameras that come and go: a forgotten camera's folder and
// %c file go with it (a named camera's stay), and --max-disk bounds all of
// -d, oldest first across the cameras.
TEST(Hostile, CamerasThatComeAndGoLeaveTheDiskBounded) {
  struct {
    const char* name;
    bool keep_forgotten;
  } cases[] = {{"removed", false}, {"--keep-forgotten", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::temp_dir files("hostile-disk");
    const std::string images = files.path + "/images";
    std::vector<std::string> args = {"-d",
                                     images,
                                     "-k",
                                     "3",
                                     "--max-cameras",
                                     "4",
                                     "--camera-timeout",
                                     "1",
                                     "--name",
                                     "127.0.0.1=door",
                                     "--max-disk",
                                     "64K"};
    if (c.keep_forgotten) args.push_back("--keep-forgotten");
    rig r({.receiver_args = args, .output = files.path + "/cam-%c.jpg"});
    std::string why;
    ASSERT_TRUE(r.start(why)) << why;
    const baseline b = settle(r);
    churn_result got;
    // 6 rounds of 3 new cameras (all the places besides door's), each
    // sending 4 one-datagram images of 8000 bytes, and going quiet past its timeout.
    const window w = r.measure([&] { got = camerasComeAndGo(r, 6, 3, 4, 8000, 1500ms); });
    EXPECT_EQ(got.cameras, 18u);
    std::this_thread::sleep_for(1s);  // the file writer catches up
    size_t folders = 0, numbered = 0, cam_files = 0;
    uint64_t bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(images)) {
      if (!e.is_directory()) continue;
      ++folders;
      size_t here = 0;
      for (const auto& f : std::filesystem::directory_iterator(e.path())) {
        ++here;
        bytes += f.file_size();
      }
      EXPECT_LE(here, 3u) << e.path();
      numbered += here;
    }
    for (const auto& e : std::filesystem::directory_iterator(files.path))
      cam_files += e.path().filename().string().rfind("cam-", 0) == 0 ? 1 : 0;
    EXPECT_LE(bytes, 64u * 1024) << numbered << " files";
    EXPECT_TRUE(std::filesystem::exists(files.path + "/cam-door.jpg"));
    EXPECT_TRUE(std::filesystem::is_directory(images + "/door"));
    if (c.keep_forgotten) {
      EXPECT_EQ(folders, 19u);
      EXPECT_EQ(cam_files, 19u);
    } else {
      // door and the last round's three.
      EXPECT_EQ(folders, 4u);
      EXPECT_EQ(cam_files, 4u);
    }
    // The newest image of the last round's cameras is there.
    EXPECT_TRUE(std::filesystem::exists(images + "/127.2.5.3"));
    expectUnharmed(r, b, w, 256 * MiB);
  }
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
