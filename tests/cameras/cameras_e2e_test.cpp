// Several cameras on one camcast-recv, end to end.
//
// Real camcast processes under vcam, each in a network namespace of its own
// that this test makes: the test itself moves into a fresh namespace (where
// camcast-recv runs) and joins every camera's namespace to it by a veth pair
// with a /30 of 10.77.N.0. Two cameras send over UDP, one over TCP, each at a
// size of its own, so that every image tells which camera it came from.
// Where namespaces cannot be made, the test says so in one line and plays
// the cameras with camcast-feeder from 127.0.0.2, 127.0.0.3, ...

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "http_client.h"
#include "jpeg_probe.h"
#include "program_util.h"
#include "support/json.h"
#include "support/mjpeg.h"
#include "support/process.h"

namespace {

using namespace recv_test;
using support::jsonGet;

// Runs ip with args; false, with what it wrote to stderr in err, when it fails.
bool ip(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const support::run_result r = support::runProgram(argv, {}, 30s);
  if (err != nullptr) {
    *err = !r.error.empty() ? r.error : r.err;
    while (!err->empty() && std::isspace(static_cast<unsigned char>(err->back()))) err->pop_back();
  }
  return r.status() == 0;
}

// The namespaces of one test run: "multicam-PID-N", torn down when it goes.
struct netns_lab {
  std::vector<std::string> names;
  std::string why;  // why there are none

  static std::string prefix() { return "multicam-" + std::to_string(getpid()) + "-"; }

  // Namespaces left behind by a run of this test that was killed.
  static void sweep() {
    DIR* d = opendir("/run/netns");
    if (!d) return;
    std::vector<std::string> stale;
    while (const dirent* e = readdir(d)) {
      unsigned pid = 0, n = 0;
      if (std::sscanf(e->d_name, "multicam-%u-%u", &pid, &n) == 2 &&
          kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        stale.push_back(e->d_name);
    }
    closedir(d);
    for (const auto& s : stale) ip({"netns", "del", s});
  }

  // The test process moves into a namespace of its own first, so the host
  // ends of the veth pairs and camcast-recv are in no one else's way.
  bool make(int cameras) {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return false;
    }
    if (std::string err; !ip({"link", "set", "lo", "up"}, &err)) {
      why = "ip link set lo up failed (is iproute2 installed?): " + err;
      return false;
    }
    sweep();
    for (int i = 1; i <= cameras; ++i) {
      const std::string ns = prefix() + std::to_string(i);
      const std::string host = "multicamh" + std::to_string(i),
                        cam = "multicamc" + std::to_string(i);
      const std::string net = "10.77." + std::to_string(i) + ".";
      if (std::string err; !ip({"netns", "add", ns}, &err)) {
        why = "ip netns add " + ns + " failed: " + err;
        return false;
      }
      names.push_back(ns);
      std::string err;
      const bool ok =
          ip({"link", "add", host, "type", "veth", "peer", "name", cam, "netns", ns}, &err) &&
          ip({"addr", "add", net + "1/30", "dev", host}, &err) &&
          ip({"link", "set", host, "up"}, &err) &&
          ip({"-n", ns, "addr", "add", net + "2/30", "dev", cam}, &err) &&
          ip({"-n", ns, "link", "set", cam, "up"}, &err) &&
          ip({"-n", ns, "link", "set", "lo", "up"}, &err);
      if (!ok) {
        why = "setting up the veth pair into " + ns + " failed: " + err;
        return false;
      }
    }
    return true;
  }

  ~netns_lab() {
    for (const auto& ns : names) ip({"netns", "del", ns});
  }
};

// The document at path; null when it cannot be had or is no JSON.
boost::json::value getJson(uint16_t port, const std::string& path) {
  http_reply reply;
  if (!http_request(port, get_request(path), reply) || reply.status != 200) return nullptr;
  return support::parseJson(reply.body);
}

std::map<std::string, boost::json::value> camerasById(uint16_t port) {
  std::map<std::string, boost::json::value> out;
  const auto tree = getJson(port, "/cameras.json");
  for (const auto& v : support::jsonArray(tree, "cameras"))
    out[jsonGet<std::string>(v, "id", "")] = v;
  return out;
}

// "320x240", or what went wrong.
std::string sizeOf(const std::string& jpeg) {
  jpeg_probe_image image;
  std::string error;
  if (!jpegProbeDecode(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), image, &error))
    return "no image (" + error + ")";
  return std::to_string(image.width) + "x" + std::to_string(image.height);
}

std::string fileSize(const std::string& path) { return sizeOf(readText(path)); }

struct cam_spec {
  std::string id;
  std::string address;
  bool tcp;
  int width;
  int height;
  std::string size() const { return std::to_string(width) + "x" + std::to_string(height); }
};

// One camera: camcast under vcam in its namespace, or a feeder.
struct cam_process {
  std::unique_ptr<receiver> p;
  void start(const cam_spec& c, const std::string& ns, const std::string& to, int port,
             const std::string& dir) {
    p = std::make_unique<receiver>();
    const std::string name = c.id + ".err";
    if (!ns.empty()) {
      // `env` sets the preload for camcast only, not for ip.
      p->program = "/usr/bin/env";
      p->start({"ip",
                "netns",
                "exec",
                ns,
                "env",
                std::string("LD_PRELOAD=") + VCAM_PRELOAD,
                "VCAM_PATH=" + dir + "/" + c.id + ".video",
                "VCAM_FPS=15",
                CAMCAST_BIN,
                "-d",
                dir + "/" + c.id + ".video",
                "-o",
                dir + "/" + c.id + ".camcast.jpg",
                "-f",
                "2",
                "-W",
                std::to_string(c.width),
                "-H",
                std::to_string(c.height),
                "-i",
                to,
                "-p",
                std::to_string(port),
                "-t",
                c.tcp ? "1" : "0"},
               dir, -1, name);
    } else {
      p->program = FEEDER_BIN;
      std::vector<std::string> args = {"--from",    c.address,
                                       "--to",      to,
                                       "--port",    std::to_string(port),
                                       "--width",   std::to_string(c.width),
                                       "--height",  std::to_string(c.height),
                                       "--fps",     "15",
                                       "--seconds", "120"};
      if (c.tcp) args.push_back("--tcp");
      p->start(args, dir, -1, name);
    }
  }
  void stop() {
    if (p) p->stop();
  }
};

// The HTTP port from "..., http://127.0.0.1:PORT/".
int httpPort(receiver& rx) {
  const std::regex re("http://127\\.0\\.0\\.1:([0-9]+)/");
  const auto end = clock_type::now() + 5s;
  while (clock_type::now() < end) {
    std::smatch m;
    const std::string text = rx.err();
    if (std::regex_search(text, m, re)) return std::stoi(m[1]);
    if (!rx.running()) break;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Waits (bounded) until every camera in want is online with more than
// images[id] images.
bool waitOnline(uint16_t port, const std::vector<cam_spec>& want,
                std::map<std::string, int>& images, std::chrono::seconds limit = 20s) {
  const auto end = clock_type::now() + limit;
  while (clock_type::now() < end) {
    const auto cams = camerasById(port);
    bool all = true;
    for (const auto& c : want) {
      auto it = cams.find(c.id);
      all = all && it != cams.end() && jsonGet<bool>(it->second, "online", false) &&
            jsonGet<int>(it->second, "images", 0) > images[c.id];
    }
    if (all) {
      for (const auto& c : want) images[c.id] = jsonGet<int>(cams.at(c.id), "images");
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(Cameras, EachCameraItsOwnStreamFilesAndIdAcrossRestarts) {
  temp_dir t;
  netns_lab lab;
  std::vector<cam_spec> cams;
  std::string to_address;
  const bool netns = lab.make(3);
  if (netns) {
    cams = {{"front", "10.77.1.2", false, 320, 240},
            {"10.77.2.2", "10.77.2.2", false, 400, 300},
            {"10.77.3.2", "10.77.3.2", true, 480, 360}};
  } else {
    std::printf("no network namespaces here (%s): cameras played by feeders from 127.0.0.x\n",
                lab.why.c_str());
    cams = {{"front", "127.0.0.2", false, 320, 240},
            {"127.0.0.3", "127.0.0.3", false, 400, 300},
            {"127.0.0.4", "127.0.0.4", true, 480, 360}};
  }
  receiver rx;
  rx.start({"-p", "0", "--http-port", "0", "--name", cams[0].address + "=front", "-o",
            t.path + "/%c.jpg", "-d", t.path + "/all", "-k", "4"},
           t.path, -1, "recv.err");
  const int port = rx.port("udp");
  ASSERT_GT(port, 0) << rx.err();
  ASSERT_EQ(rx.port("tcp"), port) << rx.err();
  const int http = httpPort(rx);
  ASSERT_GT(http, 0) << rx.err();
  const auto hp = static_cast<uint16_t>(http);

  std::vector<cam_process> procs(cams.size());
  for (size_t i = 0; i < cams.size(); ++i) {
    const std::string to = netns ? "10.77." + std::to_string(i + 1) + ".1" : "127.0.0.1";
    procs[i].start(cams[i], netns ? lab.names[i] : "", to, port, t.path);
  }
  std::map<std::string, int> images;
  ASSERT_TRUE(waitOnline(hp, cams, images)) << rx.err() << readText(t.path + "/front.err");

  const auto listed = camerasById(hp);
  EXPECT_EQ(listed.size(), cams.size());
  for (const auto& c : cams) {
    SCOPED_TRACE(c.id);
    const auto& j = listed.at(c.id);
    EXPECT_EQ(jsonGet<std::string>(j, "address"), c.address);
    EXPECT_EQ(jsonGet<std::string>(j, "transport"), c.tcp ? "tcp" : "udp");
    EXPECT_EQ(jsonGet<int>(j, "width"), c.width);
    EXPECT_EQ(jsonGet<int>(j, "height"), c.height);
    EXPECT_EQ(jsonGet<std::string>(j, "stream"), "camera/" + c.id + "/stream.mjpg");
    // Its stream, snapshot, latest file and saved files: its own images only.
    const auto stream = support::mjpegImages(hp, "/camera/" + c.id + "/stream.mjpg", 4);
    ASSERT_EQ(stream.size(), 4u);
    for (const auto& image : stream) EXPECT_EQ(sizeOf(image), c.size());
    http_reply snap;
    ASSERT_TRUE(http_request(hp, get_request("/camera/" + c.id + "/snapshot.jpg"), snap));
    EXPECT_EQ(snap.status, 200);
    EXPECT_EQ(sizeOf(snap.body), c.size());
    for (int i = 0; i < 5; ++i) {  // while all three keep writing theirs
      EXPECT_EQ(fileSize(t.path + "/" + c.id + ".jpg"), c.size());
      std::this_thread::sleep_for(50ms);
    }
    const auto saved = savedNames(t.path + "/all/" + c.id);
    EXPECT_GE(saved.size(), 1u);
    EXPECT_LE(saved.size(), 4u);  // -k 4 for each camera
    for (const auto& n : saved)
      EXPECT_EQ(fileSize(t.path + "/all/" + c.id + "/" + n), c.size()) << n;
    const auto stats = getJson(hp, "/camera/" + c.id + "/stats.json");
    EXPECT_EQ(jsonGet<std::string>(stats, "camera.id", ""), c.id);
  }
  // The first --name is what /stream.mjpg and /snapshot.jpg follow.
  for (const auto& image : support::mjpegImages(hp, "/stream.mjpg", 4))
    EXPECT_EQ(sizeOf(image), cams[0].size());
  http_reply snap;
  ASSERT_TRUE(http_request(hp, get_request("/snapshot.jpg"), snap));
  EXPECT_EQ(sizeOf(snap.body), cams[0].size());
  EXPECT_EQ(support::jsonArray(getJson(hp, "/stats.json"), "cameras").size(), cams.size());
  http_reply missing;
  ASSERT_TRUE(http_request(hp, get_request("/camera/nothing/stream.mjpg"), missing));
  EXPECT_EQ(missing.status, 404);

  // camcast restarted, over UDP and over TCP: the same ids, no new camera.
  for (size_t i : {size_t(0), size_t(2)}) {
    procs[i].stop();
    const std::string to = netns ? "10.77." + std::to_string(i + 1) + ".1" : "127.0.0.1";
    procs[i].start(cams[i], netns ? lab.names[i] : "", to, port, t.path);
  }
  ASSERT_TRUE(waitOnline(hp, {cams[0], cams[2]}, images)) << rx.err();
  const auto after = camerasById(hp);
  EXPECT_EQ(after.size(), cams.size());
  EXPECT_EQ(jsonGet<int>(after.at(cams[2].id), "connection_warnings"),
            0);  // one connection after the other
  for (const auto& image : support::mjpegImages(hp, "/camera/" + cams[2].id + "/stream.mjpg", 2))
    EXPECT_EQ(sizeOf(image), cams[2].size());

  for (auto& p : procs) p.stop();
  EXPECT_EQ(rx.stop(), 0) << rx.err();
}

// Two ports that are free now (bound and let go).
std::vector<int> freePorts(int count) {
  std::vector<int> ports;
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return {};
    fds.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) close(fd);
  return ports;
}

// A board with two webcams: two camcast processes in one namespace (one
// address), camcast@front sending to one port and camcast@back to the next.
// With both ports listened on, they are two cameras, each with its own
// images at its own size, named by address and port; a third,
// unnamed, has the id ADDRESS_PORT.
TEST(Cameras, TwoCamerasOnOneBoardAreTwoCamerasByPort) {
  temp_dir t;
  netns_lab lab;
  const bool netns = lab.make(1);
  if (!netns)
    std::printf("no network namespaces here (%s): the board played by feeders from 127.0.0.2\n",
                lab.why.c_str());
  const std::string board = netns ? "10.77.1.2" : "127.0.0.2";
  // In the test's own namespace the usual ports are free; outside, two free ones.
  std::vector<int> ports = netns ? std::vector<int>{5000, 5001, 5002} : freePorts(3);
  ASSERT_EQ(ports.size(), 3u);
  std::sort(ports.begin(), ports.end());
  const std::string list =
      std::to_string(ports[0]) + "," + std::to_string(ports[1]) + "," + std::to_string(ports[2]);
  const std::vector<cam_spec> cams = {
      {"front", board, false, 320, 240},
      {"back", board, true, 400, 300},
      {board + "_" + std::to_string(ports[2]), board, false, 160, 120}};
  receiver rx;
  rx.start(
      {"-p", list, "--http-port", "0", "--name", board + ":" + std::to_string(ports[0]) + "=front",
       "--name", board + ":" + std::to_string(ports[1]) + "=back"},
      t.path, -1, "recv.err");
  const int http = httpPort(rx);
  ASSERT_GT(http, 0) << rx.err();
  const auto hp = static_cast<uint16_t>(http);
  for (int p : ports) {
    EXPECT_NE(rx.err().find("udp [::]:" + std::to_string(p)), std::string::npos) << rx.err();
    EXPECT_NE(rx.err().find("tcp [::]:" + std::to_string(p)), std::string::npos) << rx.err();
  }

  const std::string to = netns ? "10.77.1.1" : "127.0.0.1";
  std::vector<cam_process> procs(cams.size());
  for (size_t i = 0; i < cams.size(); ++i)
    procs[i].start(cams[i], netns ? lab.names[0] : "", to, ports[i], t.path);
  std::map<std::string, int> images;
  ASSERT_TRUE(waitOnline(hp, cams, images)) << rx.err() << readText(t.path + "/front.err");
  const auto listed = camerasById(hp);
  EXPECT_EQ(listed.size(), cams.size());
  for (size_t i = 0; i < cams.size(); ++i) {
    const auto& c = cams[i];
    SCOPED_TRACE(c.id);
    ASSERT_EQ(listed.count(c.id), 1u);
    const auto& j = listed.at(c.id);
    EXPECT_EQ(jsonGet<std::string>(j, "address"), board);
    EXPECT_EQ(jsonGet<int>(j, "port"), ports[i]);
    EXPECT_EQ(jsonGet<std::string>(j, "transport"), c.tcp ? "tcp" : "udp");
    EXPECT_EQ(jsonGet<int>(j, "width"), c.width);
    EXPECT_EQ(jsonGet<int>(j, "height"), c.height);
    const auto stream = support::mjpegImages(hp, "/camera/" + c.id + "/stream.mjpg", 6);
    ASSERT_EQ(stream.size(), 6u);
    for (const auto& image : stream) EXPECT_EQ(sizeOf(image), c.size());
  }
  for (auto& p : procs) p.stop();
  EXPECT_EQ(rx.stop(), 0) << rx.err();
}

// The rest needs no namespaces: feeders from 127.0.0.x.
TEST(Cameras, OutputWithoutCameraFollowsTheFirstAndPlacesAreBounded) {
  temp_dir t;
  receiver rx;
  rx.start({"-a", "127.0.0.1", "-p", "0", "--http-port", "0", "--max-cameras", "2",
            "--camera-timeout", "2", "-o", t.path + "/latest.jpg"},
           t.path, -1, "recv.err");
  const int port = rx.port("udp");
  ASSERT_GT(port, 0) << rx.err();
  const int http = httpPort(rx);
  ASSERT_GT(http, 0) << rx.err();
  const auto hp = static_cast<uint16_t>(http);
  const std::vector<cam_spec> cams = {{"127.0.0.5", "127.0.0.5", false, 160, 120},
                                      {"127.0.0.6", "127.0.0.6", true, 240, 180},
                                      {"127.0.0.7", "127.0.0.7", false, 320, 240}};
  std::vector<cam_process> procs(cams.size());
  procs[0].start(cams[0], "", "127.0.0.1", port, t.path);
  std::map<std::string, int> images;
  ASSERT_TRUE(waitOnline(hp, {cams[0]}, images)) << rx.err();
  // Two connections at once from one address: one camera, and a warning.
  procs[1].p = std::make_unique<receiver>();
  procs[1].p->program = FEEDER_BIN;
  procs[1].p->start({"--from", "127.0.0.6", "--to", "127.0.0.1", "--port", std::to_string(port),
                     "--tcp", "--connections", "2", "--width", "240", "--height", "180", "--fps",
                     "15", "--seconds", "120"},
                    t.path, -1, "two.err");
  ASSERT_TRUE(waitOnline(hp, {cams[0], cams[1]}, images)) << rx.err();
  // Both places hold online cameras: a third address is refused, not mixed in.
  procs[2].start(cams[2], "", "127.0.0.1", port, t.path);
  std::this_thread::sleep_for(1s);
  auto listed = camerasById(hp);
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.count("127.0.0.7"), 0u);
  EXPECT_GE(jsonGet<int>(getJson(hp, "/cameras.json"), "cameras_refused"), 1);
  EXPECT_EQ(jsonGet<int>(listed.at("127.0.0.6"), "connection_warnings"), 1);
  for (const auto& image : support::mjpegImages(hp, "/camera/127.0.0.6/stream.mjpg", 4))
    EXPECT_EQ(sizeOf(image), "240x180");
  // -o without %c: the first camera's newest image.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fileSize(t.path + "/latest.jpg"), "160x120");
    std::this_thread::sleep_for(100ms);
  }
  // The first camera stops: offline after the timeout, and its place goes to
  // the waiting one, while the output stays with no other camera's images.
  procs[0].stop();
  ASSERT_TRUE(waitOnline(hp, {cams[2]}, images, 15s)) << rx.err();
  listed = camerasById(hp);
  EXPECT_EQ(listed.count("127.0.0.5"), 0u);
  EXPECT_EQ(jsonGet<int>(getJson(hp, "/cameras.json"), "cameras_forgotten"), 1);
  for (const auto& image : support::mjpegImages(hp, "/stream.mjpg", 2))
    EXPECT_NE(sizeOf(image), "160x120");

  for (auto& p : procs) p.stop();
  EXPECT_EQ(rx.stop(), 0) << rx.err();
}

}  // namespace
