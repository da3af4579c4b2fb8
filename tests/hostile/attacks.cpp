#include "attacks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Has the peer closed fd? (Nothing is ever sent to these sockets.)
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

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
    const int fd = stalledViewer(r.httpPort());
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
    const int fd = stalledViewer(r.httpPort());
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
  out.size = 3 * kFragmentPayload + 4000;
  const auto records = recordsOf(jpegShaped(out.size, 3));
  // Two whole records, then half of the third one's payload.
  const size_t cut = 2 * (kTcpHeader + kFragmentPayload) + kTcpHeader + kFragmentPayload / 2;
  out.sent = sendAllBytes(fd, records.data(), cut);
  std::this_thread::sleep_for(stall);
  out.sent = out.sent && sendAllBytes(fd, records.data() + cut, records.size() - cut);
  // A moment for the last record to be taken in before the connection closes.
  std::this_thread::sleep_for(200ms);
  return out;
}

}  // namespace hostile
