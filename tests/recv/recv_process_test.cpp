// camcast-recv as a program: its errors, and images from several UDP and TCP
// senders over IPv4 and IPv6 on the loopback, ending up byte for byte in its files.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_util.h"
#include "support/test_images.h"
#include "support/wire.h"

namespace {

using namespace recv_test;

TEST(RecvProgram, ErrorsEndWithOneLineAndStatus1) {
  temp_dir t;
  int udp_fd = -1, tcp_fd = -1;
  const std::string udp_busy = std::to_string(holdPort(SOCK_DGRAM, udp_fd));
  const std::string tcp_busy = std::to_string(holdPort(SOCK_STREAM, tcp_fd));
  struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-a", "127.0.0.1", "-p", udp_busy, "--no-tcp"},
       "camcast-recv: cannot listen on udp 127.0.0.1:" + udp_busy + ": Address already in use\n"},
      {{"-a", "127.0.0.1", "-p", tcp_busy, "--no-udp"},
       "camcast-recv: cannot listen on tcp 127.0.0.1:" + tcp_busy + ": Address already in use\n"},
      {{"-a", "127.0.0.1", "--udp-port", udp_busy, "--tcp-port", "0"},
       "camcast-recv: cannot listen on udp 127.0.0.1:" + udp_busy + ": Address already in use\n"},
      {{"-a", "127.0.0.300"}, "camcast-recv: bad address '127.0.0.300' for --address\n"},
      {{"-a", "192.0.2.1", "-p", "0"},
       "camcast-recv: cannot listen on tcp 192.0.2.1:0: Cannot assign requested address\n"},
      {{"-p", "0", "-o", t.path + "/missing/latest.jpg"},
       "camcast-recv: cannot write " + t.path + "/missing/latest.jpg: No such file or directory\n"},
      {{"-p", "0", "-d", t.path + "/stderr/images"},
       "camcast-recv: cannot create directory " + t.path + "/stderr/images: Not a directory\n"},
      {{"-a", "127.0.0.1", "-p", "0", "--http", "127.0.0.1:" + tcp_busy}, ""},
      {{"--join", "10.0.0.1"},
       "camcast-recv: --join '10.0.0.1': no multicast group (GROUP[@INTERFACE], e.g. "
       "239.255.0.1 or ff05::1@eth0)\n"},
      {{"-a", "127.0.0.1", "-p", "0", "--join", "239.255.0.1@nosuchif0"},
       "camcast-recv: --join 239.255.0.1@nosuchif0: no interface 'nosuchif0'\n"},
      {{"-a", "127.0.0.1", "-p", "0", "--no-udp", "--join", "239.255.0.1"},
       "camcast-recv: --join needs UDP (it is off: --no-udp)\n"},
  };
  for (auto& c : cases) {
    receiver r;
    r.start(c.args, t.path);
    ASSERT_TRUE(r.wait(10s)) << c.args[1];
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode(), 1) << c.args[1];
    const std::string err = r.err();
    if (!c.line.empty()) {
      EXPECT_EQ(err, c.line);
    } else {  // the HTTP side words its own message
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(err.rfind("camcast-recv: ", 0), 0u) << err;
    }
  }
  close(udp_fd);
  close(tcp_fd);
}

TEST(RecvProgram, HelpPrintsTheUsageOnStdoutAndEndsWithStatus0) {
  // Nothing after --help is read.
  const support::run_result r =
      support::runProgram({RECV_BINARY, "--help", "-p", "99999"}, {}, 10s);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.out.rfind("Usage: camcast-recv [options]\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  -h, --help"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(RecvProgram, UdpFromSeveralSendersOverIpv4AndIpv6) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here; IPv4 only is tested elsewhere";
  temp_dir t;
  receiver r;
  r.start({"-p", "0", "--no-http", "-o", t.path + "/latest.jpg", "-d", t.path + "/all", "-k", "0"},
          t.path);
  const int port = r.port("udp");
  ASSERT_GT(port, 0) << r.err();
  const char* ips[2] = {"127.0.0.1", "::1"};
  // Sender 0 sends sizes that end in a short fragment, sender 1 exact multiples
  // of 8500, which only the next index 0 (or the quiet time) completes.
  std::vector<std::vector<uint8_t>> images[2];
  for (uint32_t i = 0; i < 3; ++i) {
    images[0].push_back(makeImage(20000 + i, 10 + i));
    images[1].push_back(makeImage(17000, 20 + i));
  }
  // Bad datagrams among them are dropped without harm.
  sendDatagram(ips[0], port, std::vector<uint8_t>(3, 0));
  sendDatagram(ips[1], port, std::vector<uint8_t>(kMaxDatagram + 1, 0));
  for (size_t i = 0; i < 3; ++i) {
    const size_t n = fragmentCount(images[0][i].size());
    ASSERT_EQ(fragmentCount(images[1][i].size()), 2u);
    for (uint32_t k = 0; k < n; ++k) {
      sendDatagram(ips[0], port, makeDatagram(images[0][i], k));
      if (k < 2) sendDatagram(ips[1], port, makeDatagram(images[1][i], k));
    }
  }
  const auto got = waitForImages(t.path + "/all", 6);
  ASSERT_EQ(got.size(), 6u) << r.err();
  // Each sender's images arrive whole and in its order.
  std::vector<std::vector<uint8_t>> from[2];
  for (const auto& g : got) {
    const bool zero = std::find(images[0].begin(), images[0].end(), g) != images[0].end();
    const bool one = std::find(images[1].begin(), images[1].end(), g) != images[1].end();
    ASSERT_TRUE(zero || one) << "an image that was never sent";
    from[zero ? 0 : 1].push_back(g);
  }
  EXPECT_EQ(from[0], images[0]);
  EXPECT_EQ(from[1], images[1]);
  // Two addresses are two cameras; -o without %c follows the first one that
  // sent a whole image, 127.0.0.1 (the other's first image ends only with
  // its next index 0).
  EXPECT_EQ(readBytes(t.path + "/latest.jpg"), images[0].back());
  EXPECT_EQ(cameraFolders(t.path + "/all").size(), 2u);
  EXPECT_EQ(r.stop(), 0);
  const std::string err = r.err();
  EXPECT_NE(err.find("udp [::]:" + std::to_string(port)), std::string::npos) << err;
  EXPECT_NE(err.find("stopped; "), std::string::npos) << err;
}

// The pause between the test's writes. Under an emulator the receiver's file
// thread stores an image far slower than the test sends one, and its short
// queue would then drop some of them (as it should, counted): the writes are
// spread out there so that every image is stored.
#ifdef CAMCAST_TEST_EMULATED
constexpr auto kStepPause = std::chrono::milliseconds(20);
#else
constexpr auto kStepPause = std::chrono::microseconds(200);
#endif

TEST(RecvProgram, TcpConnectionsWithRecordsSplitAnywhere) {
  temp_dir t;
  receiver r;
  r.start({"-p", "0", "--no-http", "-d", t.path + "/all", "-k", "0"}, t.path);
  const int port = r.port("tcp");
  ASSERT_GT(port, 0) << r.err();
  const bool v6 = ipv6Loopback();
  const int conns[2] = {connectTo("127.0.0.1", port), connectTo(v6 ? "::1" : "127.0.0.1", port)};
  ASSERT_GE(conns[0], 0);
  ASSERT_GE(conns[1], 0);
  std::vector<std::vector<uint8_t>> images[2];
  std::vector<uint8_t> streams[2];
  for (int c = 0; c < 2; ++c) {
    for (uint32_t i = 0; i < 3; ++i) {
      images[c].push_back(makeImage(c == 0 ? 25000 + i : 17000, 30 + 10 * c + i));
      const auto rec = makeRecords(images[c].back());
      streams[c].insert(streams[c].end(), rec.begin(), rec.end());
    }
  }
  // Writes of odd sizes, alternating between the connections, so records are
  // split at many offsets, headers included.
  const size_t sizes[] = {1, 7, 3, 8501, 2, 4096, 13, 9000};
  size_t off[2] = {0, 0};
  for (size_t step = 0; off[0] < streams[0].size() || off[1] < streams[1].size(); ++step) {
    for (int c = 0; c < 2; ++c) {
      const size_t n =
          std::min(sizes[(step + static_cast<size_t>(c)) % 8], streams[c].size() - off[c]);
      if (n) sendAll(conns[c], streams[c].data() + off[c], n);
      off[c] += n;
    }
    std::this_thread::sleep_for(kStepPause);
  }
  // The last image of the second connection, a multiple of 8500, completes at the clean close.
  close(conns[1]);
  const auto got = waitForImages(t.path + "/all", 6);
  ASSERT_EQ(got.size(), 6u) << r.err();
  std::vector<std::vector<uint8_t>> from[2];
  for (const auto& g : got) {
    const bool zero = std::find(images[0].begin(), images[0].end(), g) != images[0].end();
    from[zero ? 0 : 1].push_back(g);
  }
  EXPECT_EQ(from[0], images[0]);
  EXPECT_EQ(from[1], images[1]);
  close(conns[0]);
  EXPECT_EQ(r.stop(), 0);
}

TEST(RecvProgram, BadTcpRecordClosesThatConnectionOnly) {
  temp_dir t;
  receiver r;
  r.start({"-p", "0", "--no-http", "-d", t.path + "/all"}, t.path);
  const int port = r.port("tcp");
  ASSERT_GT(port, 0) << r.err();
  const int bad = connectTo("127.0.0.1", port), good = connectTo("127.0.0.1", port);
  ASSERT_GE(bad, 0);
  ASSERT_GE(good, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(bad, reinterpret_cast<sockaddr*>(&local), &len);
  struct {
    int32_t length;
    const char* text;
  } const cases[] = {{0, "record length 0"}, {8501, "record length 8501"}};
  int bad_conn = bad;
  for (const auto& c : cases) {
    uint8_t h[8];
    encode_int(0, h, 3);
    encode_int(c.length, h, 7);
    sendAll(bad_conn, h, sizeof h);
    // The receiver closes this connection: a bounded wait for the end of the stream.
    pollfd p{bad_conn, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    uint8_t b;
    EXPECT_LE(recv(bad_conn, &b, 1, 0), 0);
    getsockname(bad_conn, reinterpret_cast<sockaddr*>(&local), &len);
    const std::string expect =
        "camcast-recv: tcp 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + ": " + c.text +
        " (1 to 8500 allowed); connection closed\n";
    const auto end = clock_type::now() + 5s;
    while (r.err().find(expect) == std::string::npos && clock_type::now() < end)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(r.err().find(expect), std::string::npos) << r.err();
    close(bad_conn);
    bad_conn = connectTo("127.0.0.1", port);
    ASSERT_GE(bad_conn, 0);
  }
  close(bad_conn);
  // The other connection is unharmed.
  const auto image = makeImage(12345, 5);
  const auto rec = makeRecords(image);
  sendAll(good, rec.data(), rec.size());
  const auto got = waitForImages(t.path + "/all", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], image);
  close(good);
  EXPECT_EQ(r.stop(), 0);
}

// Runs camcast-recv with -q on a port picked here; a port taken meanwhile by
// someone else is tried again with another.
TEST(RecvProgram, QuietPrintsNothing) {
  // With -q no port can be read from the output, so it is chosen beforehand. Closing the socket
  // frees it for the receiver, but leaves a moment in which another program can take it.
  temp_dir t;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = -1;
    const int port = holdPort(SOCK_DGRAM, fd);
    close(fd);
    receiver r;
    r.start({"-q", "-a", "127.0.0.1", "-p", std::to_string(port), "--no-tcp", "--no-http", "-o",
             t.path + "/latest.jpg"},
            t.path);
    const auto image = makeImage(9000, 1);
    const auto end = clock_type::now() + 5s;
    // Nothing tells when the quiet receiver is listening, and datagrams sent before that are lost.
    // The same image, fragments of 8500 and 500 bytes, is therefore sent again until the file
    // matches, the program ends or 5 s pass.
    while (readBytes(t.path + "/latest.jpg") != image && !r.wait(0ms) && clock_type::now() < end) {
      for (uint32_t k = 0; k < 2; ++k) sendDatagram("127.0.0.1", port, makeDatagram(image, k));
      std::this_thread::sleep_for(50ms);
    }
    // Only a taken port earns another attempt; any other early end fails the checks below.
    if (r.ended() && r.err().find("Address already in use") != std::string::npos) continue;
    EXPECT_EQ(readBytes(t.path + "/latest.jpg"), image);
    EXPECT_EQ(r.stop(), 0);
    EXPECT_EQ(r.err(), "");
    return;
  }
  FAIL() << "no free port in three attempts";
}

TEST(RecvProgram, StatusLineInPlaceOnATerminal) {
  temp_dir t;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  receiver r;
  r.start({"-p", "0", "--no-http", "-a", "127.0.0.1"}, t.path, slave);
  close(slave);
  std::string screen;
  const auto end = clock_type::now() + 10s;
  int port = -1;
  bool sent = false;
  while (clock_type::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) == 1) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<size_t>(n));
    }
    std::smatch m;
    if (port < 0 && std::regex_search(screen, m, std::regex("udp 127\\.0\\.0\\.1:([0-9]+)")))
      port = std::stoi(m[1]);
    if (port > 0 && !sent) {
      const auto image = makeImage(500, 1);
      sendDatagram("127.0.0.1", port, makeDatagram(image, 0));
      sent = true;
    }
    if (screen.find("\r\033[K1 sender, ") != std::string::npos &&
        screen.find(" 1 images,") != std::string::npos)
      break;
  }
  EXPECT_EQ(r.stop(), 0);
  close(master);
  EXPECT_NE(screen.find("\r\033[K1 sender, "), std::string::npos) << screen;
  EXPECT_NE(screen.find("1 images, 0 dropped"), std::string::npos) << screen;
}

// True once pid sleeps in a write to a full pipe, by its wait channel
// (named pipe_write or anon_pipe_write, as kernels go); false after limit.
bool heldInPipeWrite(pid_t pid, std::chrono::milliseconds limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/wchan";
  for (const auto end = clock_type::now() + limit; clock_type::now() < end;) {
    std::ifstream in(path);
    std::string channel;
    std::getline(in, channel);
    if (channel.find("pipe_write") != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// True once no signal waits to be taken by pid (its ShdPnd and SigPnd are
// empty); false after limit.
bool noSignalPending(pid_t pid, std::chrono::milliseconds limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (const auto end = clock_type::now() + limit; clock_type::now() < end;) {
    std::ifstream in(path);
    int empty = 0;
    for (std::string line; std::getline(in, line);)
      if ((line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) &&
          line.find_first_not_of("0\t ", 7) == std::string::npos)
        ++empty;
    if (empty == 2) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A SIGTERM sent the moment the receiver listens (here while its first line
// is stuck in a full stderr pipe) ends it as cleanly as one sent later.
TEST(RecvProgram, SigtermRightAfterListeningEndsItCleanly) {
  temp_dir t;
  int fd = -1;
  const int port = holdPort(SOCK_STREAM, fd);
  close(fd);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, '.');
  while (write(pipe_fds[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, 0), 0);
  receiver r;
  r.start({"-a", "127.0.0.1", "-p", std::to_string(port), "--no-udp", "--no-http"}, t.path,
          pipe_fds[1]);
  close(pipe_fds[1]);
  bool listening = false;
  for (const auto end = clock_type::now() + 10s; !listening && clock_type::now() < end;) {
    const int c = connectTo("127.0.0.1", port);
    listening = c >= 0;
    if (c >= 0) close(c);
    if (!listening) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(listening) << "the receiver never listened on " << port;
  // The signal must come while the receiver is held in that write: one that
  // breaks into it must not cost the line.
  ASSERT_TRUE(heldInPipeWrite(r.pid(), 10s)) << "the receiver never blocked on its stderr";
  ASSERT_TRUE(r.signal(SIGTERM));
  // Only once the receiver has taken the signal is the pipe drained, so that
  // the write is broken into every time, not only when the signal wins.
  ASSERT_TRUE(noSignalPending(r.pid(), 10s)) << "the receiver never took the signal";
  std::string text;
  char buf[4096];
  for (const auto end = clock_type::now() + 10s; clock_type::now() < end;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the receiver has ended
    text.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  const size_t own = text.find_first_not_of('.');  // what the receiver wrote
  const std::string said = own == std::string::npos ? "" : text.substr(own);
  ASSERT_TRUE(r.wait(10s)) << said;
  EXPECT_EQ(r.status(), 0) << said;
  EXPECT_EQ(said.rfind("camcast-recv: listening on tcp 127.0.0.1:", 0), 0u) << said;
  EXPECT_NE(said.find("camcast-recv: stopped; "), std::string::npos) << said;
}

}  // namespace
