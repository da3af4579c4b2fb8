#include "attacks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <vector>

#include "net/wire.h"

namespace hostile {

namespace {

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Owns the descriptors in fds, where -1 is allowed. It must not be copied, or they would be closed
// twice.
struct descriptors_closer {
  std::vector<int> fds;
  ~descriptors_closer() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

}  // namespace

idle_result idleConnectionsAndDatagrams(const rig& r, clock_type::duration hold) {
  idle_result out;
  descriptors_closer held;
  for (int k = 0; k < 64; ++k) {
    const int fd = connectTcp(r.ingestPort());
    if (fd < 0) continue;
    held.fds.push_back(fd);
    ++out.connections;
  }
  // index 0 and one byte of payload: a whole (if tiny) image to the wire
  std::vector<uint8_t> datagram(kUdpHeader + 1, 0);
  for (uint32_t k = 0; k < 200; ++k) {
    const uint32_t source = (127u << 24) | ((1 + k / 250) << 16) | (1 + k % 250);
    if (sendDatagramFrom(source, r.ingestPort(), datagram)) ++out.datagrams;
  }
  const auto end = clock_type::now() + hold;
  while (clock_type::now() < end) std::this_thread::sleep_for(20ms);
  // Counted before held goes out of scope and closes the sockets from this side.
  for (int fd : held.fds) out.closed_by_receiver += closedByPeer(fd) ? 1 : 0;
  return out;
}

viewers_result stalledViewersAfterLargeImages(const rig& r, size_t viewers, size_t image_size,
                                              clock_type::duration hold) {
  viewers_result out;
  descriptors_closer held;
  const int sender = connectTcp(r.ingestPort());
  held.fds.push_back(sender);
  const auto bound = clock_type::now() + 60s;
  for (size_t k = 0; k < viewers && clock_type::now() < bound; ++k) {
    const auto records = recordsOf(jpegShaped(image_size, static_cast<uint32_t>(k)));
    if (sender >= 0 && sendAllBytes(sender, records.data(), records.size())) ++out.images;
    // The image is published once its last record is in; a moment for that,
    // and the pace of a sender rather than of a loop.
    std::this_thread::sleep_for(15ms);
    const int fd = stalledViewer(r.httpPort(), crowdSource(k));
    if (fd < 0) continue;
    held.fds.push_back(fd);
    ++out.opened;
  }
  const auto end = clock_type::now() + hold;
  while (clock_type::now() < end) std::this_thread::sleep_for(20ms);
  return out;
}

bool statsShowImage(const rig& r, int port, size_t images, size_t size) {
  int status = 0;
  const std::string json = r.httpGet("/stats.json", 5s, status);
  const auto at = json.find("\"tcp 127.0.0.1:" + std::to_string(port) + "\"");
  if (status != 200 || at == std::string::npos) return false;
  // This sender's entry: up to the next one.
  const auto next = json.find("{\"sender\":", at);
  const std::string rest =
      json.substr(at, next == std::string::npos ? std::string::npos : next - at);
  return std::regex_search(rest,
                           std::regex("\"images_complete\":" + std::to_string(images) + "[,}]")) &&
         std::regex_search(rest,
                           std::regex("\"last_image_size\":" + std::to_string(size) + "[,}]"));
}

limit_result viewersUpToTheLimit(const rig& r, size_t viewers, clock_type::duration hold) {
  limit_result out;
  descriptors_closer held;
  const auto bound = clock_type::now() + 30s;
  for (size_t k = 0; k < viewers && clock_type::now() < bound; ++k) {
    const int fd = stalledViewer(r.httpPort(), crowdSource(k));
    if (fd < 0) continue;
    held.fds.push_back(fd);
    ++out.opened;
    if (k % 32 == 0) std::this_thread::sleep_for(2ms);
  }
  struct stat before {};
  stat((r.dir() + "/latest.jpg").c_str(), &before);
  // The receiver still answers, takes a new camera and writes its file.
  int status = 0;
  const std::string json = r.httpGet("/stats.json", 3s, status);
  out.stats_answered = status == 200 && json.find("\"senders\"") != std::string::npos;
  const int camera = connectTcp(r.ingestPort());
  if (camera >= 0) {
    held.fds.push_back(camera);
    const size_t size = 12345;
    const auto records = recordsOf(jpegShaped(size, 7));
    if (sendAllBytes(camera, records.data(), records.size())) {
      const int port = [&] {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(camera, reinterpret_cast<sockaddr*>(&a), &len);
        return static_cast<int>(ntohs(a.sin_port));
      }();
      const auto until = clock_type::now() + 3s;
      while (!out.camera_admitted && clock_type::now() < until) {
        out.camera_admitted = statsShowImage(r, port, 1, size);
        if (!out.camera_admitted) std::this_thread::sleep_for(50ms);
      }
    }
  }
  const auto end = clock_type::now() + hold;
  while (clock_type::now() < end) std::this_thread::sleep_for(20ms);
  struct stat after {};
  stat((r.dir() + "/latest.jpg").c_str(), &after);
  out.file_written = after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                     after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
                     after.st_ino != before.st_ino;
  return out;
}

stall_result stallInARecord(const rig& r, clock_type::duration stall) {
  stall_result out;
  descriptors_closer held;
  const int fd = connectTcp(r.ingestPort());
  if (fd < 0) return out;
  held.fds.push_back(fd);
  out.port = localPort(fd);
  // Three full payloads and 4000 bytes more, so whole data follows the record that is interrupted.
  out.size = 3 * kFragmentPayload + 4000;
  const auto records = recordsOf(jpegShaped(out.size, 3));
  // Two whole records, then half of the third one's payload.
  const size_t cut = 2 * (kTcpHeader + kFragmentPayload) + kTcpHeader + kFragmentPayload / 2;
  out.sent = sendAllBytes(fd, records.data(), cut);
  std::this_thread::sleep_for(stall);
  // True only when both parts went out; after a failed first part the second is not tried.
  out.sent = out.sent && sendAllBytes(fd, records.data() + cut, records.size() - cut);
  // A moment for the last record to be taken in before the connection closes.
  std::this_thread::sleep_for(200ms);
  return out;
}

namespace {

// One datagram of index 0 with the whole image: a complete image.
std::vector<uint8_t> datagramOf(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> d(kUdpHeader);
  encode_int(0, d.data(), 3);
  d.insert(d.end(), image.begin(), image.end());
  return d;
}

void holdFor(clock_type::duration span) {
  const auto end = clock_type::now() + span;
  while (clock_type::now() < end) std::this_thread::sleep_for(20ms);
}

}  // namespace

long long jsonNumberAt(const std::string& json, const std::string& name, size_t from) {
  const std::string key = "\"" + name + "\":";
  const auto at = json.find(key, from);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + key.size(), nullptr, 10);
}

snapshots_result stalledSnapshotsAfterLargeImages(const rig& r, size_t clients, size_t image_size,
                                                  clock_type::duration hold) {
  snapshots_result out;
  descriptors_closer held;
  const int sender = connectTcp(r.ingestPort());
  held.fds.push_back(sender);
  const std::string req = "GET /snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto bound = clock_type::now() + 60s;
  for (size_t k = 0; k < clients && clock_type::now() < bound; ++k) {
    const auto records = recordsOf(jpegShaped(image_size, static_cast<uint32_t>(k) + 1000));
    if (sender >= 0 && sendAllBytes(sender, records.data(), records.size())) ++out.images;
    std::this_thread::sleep_for(15ms);  // the image is published
    const int fd = connectTcpFrom(crowdSource(k), r.httpPort());
    if (fd < 0) continue;
    const int small = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    held.fds.push_back(fd);
    if (sendAllBytes(fd, reinterpret_cast<const uint8_t*>(req.data()), req.size())) ++out.opened;
  }
  holdFor(hold);
  return out;
}

crowd_result udpCrowd(const rig& r, size_t senders, clock_type::duration period,
                      clock_type::duration span) {
  crowd_result out;
  const auto datagram = datagramOf(jpegShaped(300, 11));
  std::vector<size_t> sent(senders, 0);
  const auto end = clock_type::now() + span;
  while (clock_type::now() < end) {
    const auto round = clock_type::now();
    for (size_t k = 0; k < senders; ++k) {
      const uint32_t source = (127u << 24) | (1u << 16) | static_cast<uint32_t>(1 + k);
      if (sendDatagramFrom(source, r.ingestPort(), datagram)) {
        ++sent[k];
        ++out.images;
      }
    }
    while (clock_type::now() < round + period && clock_type::now() < end)
      std::this_thread::sleep_for(20ms);
  }
  for (size_t n : sent) out.senders += n > 0 ? 1 : 0;
  return out;
}

crowd_result tcpCrowd(const rig& r, size_t addresses, size_t per_address,
                      clock_type::duration period, clock_type::duration span) {
  crowd_result out;
  descriptors_closer held;
  const auto records = recordsOf(jpegShaped(300, 12));
  for (size_t a = 0; a < addresses; ++a)
    for (size_t k = 0; k < per_address; ++k)
      held.fds.push_back(connectTcpFrom(
          (127u << 24) | (1u << 16) | (1u << 8) | static_cast<uint32_t>(1 + a), r.ingestPort()));
  std::vector<bool> alive(held.fds.size(), true);
  const auto end = clock_type::now() + span;
  while (clock_type::now() < end) {
    const auto round = clock_type::now();
    for (size_t k = 0; k < held.fds.size(); ++k) {
      if (!alive[k] || held.fds[k] < 0 ||
          !sendAllBytes(held.fds[k], records.data(), records.size())) {
        alive[k] = false;
        continue;
      }
      ++out.images;
    }
    while (clock_type::now() < round + period && clock_type::now() < end)
      std::this_thread::sleep_for(20ms);
  }
  for (size_t k = 0; k < held.fds.size(); ++k)
    out.senders += alive[k] && !closedByPeer(held.fds[k]) ? 1 : 0;
  return out;
}

stranger_result strangers(const rig& r, const std::vector<uint32_t>& sources) {
  stranger_result out;
  descriptors_closer held;
  const auto image = jpegShaped(300, 13);
  const auto datagram = datagramOf(image);
  const auto records = recordsOf(image);
  for (uint32_t source : sources) {
    if (sendDatagramFrom(source, r.ingestPort(), datagram)) ++out.datagrams;
    const int fd = connectTcpFrom(source, r.ingestPort());
    if (fd < 0) continue;
    held.fds.push_back(fd);
    // Refused at once, the connection may be closed before this is sent.
    sendAllBytes(fd, records.data(), records.size());
    ++out.connections;
  }
  const auto until = clock_type::now() + 1s;
  for (;;) {
    size_t closed = 0;
    for (int fd : held.fds) closed += closedByPeer(fd) ? 1 : 0;
    out.closed_by_receiver = closed;
    if (closed == held.fds.size() || clock_type::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  return out;
}

half_sent_result halfSentRequests(const rig& r, uint32_t source, size_t requests,
                                  clock_type::duration hold) {
  half_sent_result out;
  descriptors_closer held;
  const std::string half = "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (size_t k = 0; k < requests; ++k) {
    const int fd = connectTcpFrom(source, r.httpPort());
    if (fd < 0) continue;
    held.fds.push_back(fd);
    // Refused beyond a cap, the connection may be closed before this is sent.
    send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    ++out.opened;
  }
  // A new viewer meanwhile: its first image, within a bound.
  const auto asked = clock_type::now();
  const int viewer = connectTcp(r.httpPort());
  if (viewer >= 0) {
    held.fds.push_back(viewer);
    const std::string req = "GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    sendAllBytes(viewer, reinterpret_cast<const uint8_t*>(req.data()), req.size());
    std::string got;
    char buf[65536];
    while (clock_type::now() < asked + 5s) {
      pollfd p{viewer, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(viewer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      // The first image is whole once the next part's boundary follows it.
      const auto first = got.find("--camcastframe\r\n");
      if (got.rfind("HTTP/1.1 200", 0) == 0 && first != std::string::npos &&
          got.find("\r\n--camcastframe\r\n", first + 1) != std::string::npos) {
        out.viewer_served = true;
        break;
      }
    }
    out.viewer_wait = std::chrono::duration<double>(clock_type::now() - asked).count();
  }
  int status = 0;
  const std::string json = r.httpGet("/stats.json", 3s, status);
  out.stats_answered = status == 200 && json.find("\"senders\"") != std::string::npos;
  const auto end = clock_type::now() + hold;
  while (clock_type::now() < end) std::this_thread::sleep_for(20ms);
  // Those turned away were answered 503 first: what they were sent is read
  // to its end.
  for (size_t k = 0; k + 1 < held.fds.size(); ++k) {
    char b[4096];
    for (;;) {
      const ssize_t n = recv(held.fds[k], b, sizeof b, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++out.closed_by_receiver;
      break;
    }
  }
  return out;
}

churn_result camerasComeAndGo(const rig& r, size_t rounds, size_t per_round, size_t images,
                              size_t image_size, clock_type::duration pause) {
  churn_result out;
  for (size_t round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < per_round; ++k) {
      const uint32_t source = (127u << 24) | (2u << 16) | static_cast<uint32_t>(round << 8) |
                              static_cast<uint32_t>(1 + k);
      for (size_t i = 0; i < images; ++i) {
        const auto datagram =
            datagramOf(jpegShaped(image_size, static_cast<uint32_t>(round * 1000 + k * 10 + i)));
        if (sendDatagramFrom(source, r.ingestPort(), datagram)) ++out.images;
        std::this_thread::sleep_for(2ms);
      }
      ++out.cameras;
    }
    ++out.rounds;
    holdFor(pause);
  }
  return out;
}

size_t cutOffImages(const rig& r, size_t max_senders) {
  size_t begun = 0;
  // A connection closed in the middle of its first record: the image has
  // begun, but not a single fragment of it is whole.
  {
    const int fd = connectTcp(r.ingestPort());
    if (fd >= 0) {
      const auto records = recordsOf(jpegShaped(3 * kFragmentPayload, 21));
      if (sendAllBytes(fd, records.data(), kTcpHeader + kFragmentPayload / 2)) ++begun;
      std::this_thread::sleep_for(200ms);
      close(fd);
    }
  }
  // And one closed after two whole records of an image of three.
  {
    const int fd = connectTcp(r.ingestPort());
    if (fd >= 0) {
      const auto records = recordsOf(jpegShaped(3 * kFragmentPayload, 22));
      if (sendAllBytes(fd, records.data(), 2 * (kTcpHeader + kFragmentPayload) + 100)) ++begun;
      std::this_thread::sleep_for(200ms);
      close(fd);
    }
  }
  // UDP senders that each begin an image of two fragments and never end it:
  // every newcomer beyond the table's size pushes out one of them, its image
  // half done.
  std::vector<uint8_t> first(kUdpHeader + kFragmentPayload, 0x55);
  encode_int(0, first.data(), 3);
  first[kUdpHeader] = 0xFF;
  first[kUdpHeader + 1] = 0xD8;
  for (size_t k = 0; k < max_senders + 3; ++k) {
    const uint32_t source = (127u << 24) | (3u << 16) | static_cast<uint32_t>(1 + k);
    if (sendDatagramFrom(source, r.ingestPort(), first)) ++begun;
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(300ms);
  return begun;
}

}  // namespace hostile
