#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "net/pause.h"
#include "net/transport.h"
#include "net/wire.h"
#include "sink.h"
#include "support/test_images.h"

namespace {

using net_test::bytes;

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// One send_msg call: where it goes, what it sends, and what it must report.
struct send_case {
  const char* name;
  const char* address;
  bool sink_on_any;      // the sink bound to every address, not the loopback's alone
  uint32_t port_offset;  // added to the sink's port
  size_t size;           // of the payload
  const char* stderr_text;
};

class SendMsg : public testing::TestWithParam<send_case> {};

// Each call sends one datagram with the bytes, and returns their count.
TEST_P(SendMsg, SendsOneDatagramWithTheBytes) {
  const send_case& c = GetParam();
  support::udp_sink sink(htonl(c.sink_on_any ? INADDR_ANY : INADDR_LOOPBACK));
  const bytes payload = support::patternBytes(c.size);
  const uint8_t unused = 0;  // where an empty payload points
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_msg(c.address, static_cast<int>(sink.port + c.port_offset),
                     c.size > 0 ? payload.data() : &unused, static_cast<int>(c.size)),
            static_cast<int>(c.size));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
  const auto got = sink.finish();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], payload);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendMsg,
    testing::Values(
        send_case{"TheLargestDatagram", "127.0.0.1", false, 0, kMaxDatagram, ""},
        send_case{"PortIsTakenModulo65536", "127.0.0.1", false, 65536, 1, ""},
        // Only a receiver on every address sees datagrams to the loopback broadcast.
        send_case{"BroadcastDestinationIsAccepted", "127.255.255.255", true, 0, 504, ""},
        // Reported, and the run goes on.
        send_case{"EmptySendIsReported", "127.0.0.1", false, 0, 0, "sendto empty\n: Success\n"}),
    [](const testing::TestParamInfo<send_case>& info) { return std::string(info.param.name); });

TEST(SendMsgSockets, EveryDatagramLeavesFromAFreshSocket) {
  // The source port is chosen anew for every datagram, and no descriptor is left open.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const uint16_t port = support::localPort(fd);
  const size_t before = openDescriptors() - 1;
  const uint8_t byte = 1;
  std::vector<uint16_t> sources;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(send_msg("127.0.0.1", port, &byte, 1), 1);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    uint8_t got = 0;
    ASSERT_EQ(recvfrom(fd, &got, 1, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
    sources.push_back(ntohs(from.sin_port));
  }
  close(fd);
  // Random ephemeral ports: two may repeat by chance, all of them never.
  EXPECT_FALSE(
      std::all_of(sources.begin(), sources.end(), [&](uint16_t p) { return p == sources[0]; }));
  EXPECT_EQ(openDescriptors(), before);
}

// Global, because a function given to atexit cannot capture anything.
rlimit saved_limit;

// No descriptor can be opened until the process ends; the limit comes back
// for the exit itself, which the sanitizers need descriptors for.
void withoutDescriptors() {
  getrlimit(RLIMIT_NOFILE, &saved_limit);
  atexit([] { setrlimit(RLIMIT_NOFILE, &saved_limit); });
  // The hard limit stays as it is, since an unprivileged process could not raise it again.
  // Descriptors already open keep working.
  const rlimit none{0, saved_limit.rlim_max};
  setrlimit(RLIMIT_NOFILE, &none);
}

TEST(SendMsgDeathTest, FailuresEndTheProcessWithTheirMessage) {
  const uint8_t byte = 0;
  EXPECT_EXIT(
      {
        withoutDescriptors();
        send_msg("127.0.0.1", 9, &byte, 1);
      },
      testing::ExitedWithCode(1), "^socket send_msg: Too many open files\n$");
  // A UDP datagram over IPv4 holds at most 65507 bytes of payload, so 70000 cannot go out.
  const bytes oversized(70000);
  EXPECT_EXIT(send_msg("127.0.0.1", 9, oversized.data(), static_cast<int>(oversized.size())),
              testing::ExitedWithCode(1), "^sendto send_msg: Message too long\n$");
}

TEST(ConnectRemote, ConnectsAndSaysWhere) {
  support::tcp_listener listener;
  testing::internal::CaptureStderr();
  const int peer = net_test::connectTransport(listener);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Connected to 127.0.0.1:" + std::to_string(listener.port) + " (TCP)\n");
  ASSERT_GE(peer, 0);
  ASSERT_GE(transport.remote_id, 0);
  // remote_id is the connection the listener accepted.
  sockaddr_in mine{}, theirs{};
  socklen_t a = sizeof mine, b = sizeof theirs;
  getsockname(transport.remote_id, reinterpret_cast<sockaddr*>(&mine), &a);
  getpeername(peer, reinterpret_cast<sockaddr*>(&theirs), &b);
  // The local port of the sending end is the peer port seen from the accepted end, which ties the
  // two descriptors to one connection.
  EXPECT_EQ(mine.sin_port, theirs.sin_port);
  close(peer);
  close(transport.remote_id);
}

TEST(ConnectRemoteDeathTest, FailuresEndTheProcessWithTheirMessage) {
  // A bound socket that does not listen: its port refuses connections.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  transport.sock_remote = a;
  transport.sock_remote.sin_port = htons(support::localPort(fd));
  EXPECT_EXIT(connect_remote(), testing::ExitedWithCode(1),
              "^TCP cannot connect: : Connection refused\n$");
  EXPECT_EXIT(
      {
        withoutDescriptors();
        connect_remote();
      },
      testing::ExitedWithCode(1), "^TCP cannot create socket: : Too many open files\n$");
  // Kept open until here, so that no other program can take the port and accept the connection.
  close(fd);
}

TEST(SendTcpRecord, HeaderThenPayloadOnTheConnection) {
  support::tcp_listener listener;
  testing::internal::CaptureStderr();
  support::tcp_sink sink(net_test::connectTransport(listener));
  testing::internal::GetCapturedStderr();
  uint8_t header[kTcpHeader];
  // Index 3 fills bytes 0 to 3 and index 7 fills bytes 4 to 7, where the payload length goes: 1234
  // is 00 00 04 D2.
  encode_int(4, header, 3);
  encode_int(1234, header, 7);
  const bytes payload = support::patternBytes(1234);
  send_tcp_record(header, payload.data(), 1234);
  const bytes stream = sink.finish();
  ASSERT_EQ(stream.size(), kTcpHeader + 1234);
  EXPECT_TRUE(std::equal(header, header + kTcpHeader, stream.begin()));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), stream.begin() + kTcpHeader));
  close(transport.remote_id);
}

TEST(SendTcpRecordDeathTest, AReceiverThatStopsReadingEndsTheRunWithALine) {
  // It accepts and never reads: once both buffers are full no send makes
  // progress, and after 10 s without any the run ends as for a broken pipe.
  // The loop's bound is far beyond what the buffers of the loopback hold.
  uint8_t header[kTcpHeader];
  encode_int(0, header, 3);
  encode_int(static_cast<int32_t>(kFragmentPayload), header, 7);
  const bytes payload = support::patternBytes(kFragmentPayload);
  EXPECT_EXIT(
      {
        support::tcp_listener listener(4096);
        const int peer = net_test::connectTransport(listener);
        for (int i = 0; i < 5000 && peer >= 0; ++i)
          send_tcp_record(header, payload.data(), kFragmentPayload);
        exit(0);
      },
      testing::ExitedWithCode(1), "\nTCP send: Connection timed out\n$");
}

volatile sig_atomic_t ticks = 0;

TEST(PacePause, SignalsDoNotCutItShort) {
  struct sigaction tick {
  }, previous{};
  tick.sa_handler = [](int) { ticks = ticks + 1; };
  sigaction(SIGALRM, &tick, &previous);
  const itimerval every{{0, 300}, {0, 300}}, off{};
  ticks = 0;
  setitimer(ITIMER_REAL, &every, nullptr);
  for (unsigned length : {3000u, 2000u, 40u}) {
    const auto start = std::chrono::steady_clock::now();
    pacePause(length);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(length));
  }
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GT(ticks, 0);
}

}  // namespace
