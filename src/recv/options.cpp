#include "recv/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "recv/core/address.h"

namespace camcast::recv {

namespace {

const char* const kUsage =
    "Usage: camcast-recv [options]\n"
    "Receives camcast's images over UDP and TCP and shows them over HTTP.\n"
    "\n"
    "Receiving:\n"
    "  -p, --port PORTS         UDP and TCP ports (default 5000): one, a list or a\n"
    "                           range, e.g. 5000,5002 or 5000-5003; with more than\n"
    "                           one, a camera is a sender address and its port\n"
    "      --udp-port PORTS     UDP ports, when they differ from --port\n"
    "      --tcp-port PORTS     TCP ports, when they differ from --port\n"
    "      --no-udp             do not listen for UDP\n"
    "      --no-tcp             do not listen for TCP\n"
    "  -a, --address ADDR       listen on ADDR only; may be repeated\n"
    "                           (default: every IPv6 and IPv4 address)\n"
    "      --join GROUP[@IF]    receive UDP sent to the multicast GROUP (on the\n"
    "                           interface IF); may be repeated\n"
    "      --quiet-time MS      an image of a multiple of 8500 bytes that ends with\n"
    "                           FF D9 is complete when its sender is quiet this\n"
    "                           long (default 200, at least 3)\n"
    "      --max-image BYTES    drop larger images; K, M, G suffixes (default 16M)\n"
    "      --max-senders N      UDP senders kept at once, and TCP connections\n"
    "                           (each up to N; default 32)\n"
    "      --max-per-address N  TCP connections from one address (default 8)\n"
    "      --allow NETWORK      take senders only from NETWORK (10.0.0.0/24,\n"
    "                           fd00::/64, or one address); may be repeated\n"
    "      --only-named         take senders only from the --name addresses\n"
    "      --tcp-idle-timeout S close a TCP connection without a complete record\n"
    "                           for S seconds (default 10)\n"
    "      --max-memory BYTES   for images held for viewers, each camera's newest\n"
    "                           and those being reassembled; K, M, G suffixes\n"
    "                           (default 256M)\n"
    "\n"
    "Cameras (one per sender address, or address and port with several ports):\n"
    "      --name ADDR=NAME     call the camera at ADDR NAME (letters, digits, - and _);\n"
    "                           may be repeated; the first is the first camera;\n"
    "                           its sender slots are its own\n"
    "      --name ADDR:PORT=NAME\n"
    "                           the same for what ADDR sends to PORT (with several\n"
    "                           ports; [ADDR]:PORT for IPv6)\n"
    "      --max-cameras N      cameras kept at once (default 16)\n"
    "      --camera-timeout S   a camera silent S seconds is offline (default 60)\n"
    "\n"
    "Files:\n"
    "  -o, --output FILE        keep the latest image in FILE; a %c in its name stands\n"
    "                           for the camera id, else FILE follows the first camera\n"
    "  -d, --directory DIR      save every image in DIR/ID/ as NNNNNNNNNN.jpg\n"
    "  -k, --keep N             keep the last N images of each camera; 0 keeps all\n"
    "                           (default 100)\n"
    "      --max-disk BYTES     keep at most this much in all of -d, the oldest images\n"
    "                           going first; K, M, G suffixes (default: no bound)\n"
    "      --keep-forgotten     keep the -d folder and %c file of a forgotten camera\n"
    "                           (removed by default; named cameras' are always kept)\n"
    "\n"
    "HTTP:\n"
    "      --http ADDR:PORT     serve the live view there (default 127.0.0.1:8080)\n"
    "      --http-port PORT     the same on 127.0.0.1 (or the --http address)\n"
    "      --http-credentials FILE\n"
    "                           ask for the user:password on the first line of FILE\n"
    "      --max-http N         HTTP connections at once (default 256)\n"
    "      --max-http-per-address N\n"
    "                           HTTP connections from one client address (default 16)\n"
    "      --header-timeout S   a request must arrive whole within S seconds\n"
    "                           (default 5)\n"
    "      --write-timeout S    close an HTTP connection whose write makes no\n"
    "                           progress for S seconds (default 10)\n"
    "      --no-http            no HTTP server\n"
    "\n"
    "  -q, --quiet              no status output, errors only\n"
    "  -h, --help               print this text and exit\n";

// The first bad value of the command line; the option parsers below give 0
// or an empty text after one, and the loop stops there.
struct option_errors {
  // Empty means no error so far. One option can fail twice, as --http does with both a bad address
  // and a bad port, and the earlier message is the one kept.
  std::string first;
  void fail(const std::string& text) {
    if (first.empty()) first = text;
  }
};

// Digits only, within [min, max].
uint64_t number(option_errors& e, const char* option, const char* text, uint64_t min,
                uint64_t max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = text[0] >= '0' && text[0] <= '9' ? std::strtoull(text, &end, 10) : 0;
  if (end == nullptr || *end != '\0' || errno != 0 || v < min || v > max) {
    e.fail(std::string("bad ") + option + " '" + text + "' (" + std::to_string(min) + " to " +
           std::to_string(max) + ")");
    return 0;
  }
  return v;
}

// 0 passes as a valid port, so a caller can tell it from a failure only through e. The upper bound
// of 65535 makes the cast lossless.
uint16_t port(option_errors& e, const char* option, const char* text) {
  return static_cast<uint16_t>(number(e, option, text, 0, 65535));
}

constexpr size_t kMaxPorts = 256;

// "5000", "5000,5002", "5000-5003", "5000-5001,6000": each port once, 0
// (one the system picks) only alone.
std::vector<uint16_t> portList(option_errors& e, const char* option, const std::string& text) {
  std::vector<uint16_t> ports;
  size_t from = 0;
  while (e.first.empty()) {
    const size_t comma = std::min(text.find(',', from), text.size());
    const std::string item = text.substr(from, comma - from);
    size_t dash = item.find('-');
    // "-1", "5000-": no range, a bad port.
    if (dash == 0 || dash + 1 == item.size()) dash = std::string::npos;
    const uint16_t first =
        port(e, option, dash == std::string::npos ? item.c_str() : item.substr(0, dash).c_str());
    const uint16_t last =
        dash == std::string::npos ? first : port(e, option, item.substr(dash + 1).c_str());
    if (!e.first.empty()) break;
    if (last < first) {
      e.fail(std::string("bad ") + option + " range '" + item + "' (the first port is the lower)");
      break;
    }
    for (uint32_t p = first; p <= last && e.first.empty(); ++p) {
      if (std::find(ports.begin(), ports.end(), p) != ports.end())
        e.fail(std::string("bad ") + option + " list '" + text + "': " + std::to_string(p) +
               " twice");
      else if (ports.size() >= kMaxPorts)
        e.fail(std::string("bad ") + option + " list '" + text + "': more than " +
               std::to_string(kMaxPorts) + " ports");
      else
        ports.push_back(static_cast<uint16_t>(p));
    }
    if (comma >= text.size()) break;
    from = comma + 1;
  }
  if (e.first.empty() && ports.size() > 1 &&
      std::find(ports.begin(), ports.end(), 0) != ports.end())
    e.fail(std::string("bad ") + option + " list '" + text + "': port 0 (any) only alone");
  return ports;
}

uint64_t size(option_errors& e, const char* option, const std::string& text) {
  std::string digits = text;
  uint64_t unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
      case 'k': unit = 1ull << 10; break;
      case 'M':
      case 'm': unit = 1ull << 20; break;
      case 'G':
      case 'g': unit = 1ull << 30; break;
      default: break;
    }
    if (unit != 1) digits.pop_back();
  }
  const uint64_t max = (1ull << 40) / unit;  // 1 TiB is far past any image
  return number(e, option, digits.c_str(), 1, max) * unit;
}

std::string address(option_errors& e, const char* option, const std::string& text) {
  const std::optional<parsed_address> parsed = parseAddress(text);
  if (!parsed) {
    e.fail(std::string("bad address '") + text + "' for " + option);
    return {};
  }
  return parsed->text;
}

enum long_only {
  opt_udp_port = 256,
  opt_tcp_port,
  opt_no_udp,
  opt_no_tcp,
  opt_quiet_time,
  opt_max_image,
  opt_max_senders,
  opt_name,
  opt_max_cameras,
  opt_camera_timeout,
  opt_max_per_address,
  opt_tcp_idle_timeout,
  opt_max_memory,
  opt_max_http,
  opt_write_timeout,
  opt_http,
  opt_http_port,
  opt_http_credentials,
  opt_no_http,
  opt_join,
  opt_allow,
  opt_only_named,
  opt_max_disk,
  opt_keep_forgotten,
  opt_max_http_per_address,
  opt_header_timeout,
};

}  // namespace

const char* usageText() { return kUsage; }

result<> parseOptions(int argc, char** argv, recv_options& o) {
  static const option longopts[] = {
      {"port", required_argument, nullptr, 'p'},
      {"udp-port", required_argument, nullptr, opt_udp_port},
      {"tcp-port", required_argument, nullptr, opt_tcp_port},
      {"no-udp", no_argument, nullptr, opt_no_udp},
      {"no-tcp", no_argument, nullptr, opt_no_tcp},
      {"address", required_argument, nullptr, 'a'},
      {"join", required_argument, nullptr, opt_join},
      {"quiet-time", required_argument, nullptr, opt_quiet_time},
      {"max-image", required_argument, nullptr, opt_max_image},
      {"max-senders", required_argument, nullptr, opt_max_senders},
      {"name", required_argument, nullptr, opt_name},
      {"max-cameras", required_argument, nullptr, opt_max_cameras},
      {"camera-timeout", required_argument, nullptr, opt_camera_timeout},
      {"max-per-address", required_argument, nullptr, opt_max_per_address},
      {"tcp-idle-timeout", required_argument, nullptr, opt_tcp_idle_timeout},
      {"max-memory", required_argument, nullptr, opt_max_memory},
      {"max-http", required_argument, nullptr, opt_max_http},
      {"write-timeout", required_argument, nullptr, opt_write_timeout},
      {"output", required_argument, nullptr, 'o'},
      {"directory", required_argument, nullptr, 'd'},
      {"keep", required_argument, nullptr, 'k'},
      {"http", required_argument, nullptr, opt_http},
      {"http-port", required_argument, nullptr, opt_http_port},
      {"http-credentials", required_argument, nullptr, opt_http_credentials},
      {"no-http", no_argument, nullptr, opt_no_http},
      {"allow", required_argument, nullptr, opt_allow},
      {"only-named", no_argument, nullptr, opt_only_named},
      {"max-disk", required_argument, nullptr, opt_max_disk},
      {"keep-forgotten", no_argument, nullptr, opt_keep_forgotten},
      {"max-http-per-address", required_argument, nullptr, opt_max_http_per_address},
      {"header-timeout", required_argument, nullptr, opt_header_timeout},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::vector<uint16_t> udp_ports, tcp_ports, common_ports{5000};
  opterr = 0;  // our own one-line messages
  optind = 1;
  option_errors e;
  while (e.first.empty()) {
    const int c = getopt_long(argc, argv, ":p:a:o:d:k:qh", longopts, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'p': common_ports = portList(e, "port", optarg); break;
      case opt_udp_port: udp_ports = portList(e, "UDP port", optarg); break;
      case opt_tcp_port: tcp_ports = portList(e, "TCP port", optarg); break;
      case opt_no_udp: o.listen.udp = false; break;
      case opt_no_tcp: o.listen.tcp = false; break;
      case 'a': o.listen.addresses.push_back(address(e, "--address", optarg)); break;
      case opt_join: {
        const result<multicast_join> join = parseJoin(optarg);
        if (!join) return failure{join.error};
        o.listen.joins.push_back(join.value);
        break;
      }
      case opt_quiet_time: {
        const uint64_t ms = number(e, "quiet time", optarg, 0, 3600000);
        // camcast pauses 3 ms after every fragment: a shorter quiet time
        // would take every such pause for the end of an image.
        if (e.first.empty() && ms < 3)
          return failure{
              std::string("--quiet-time ") + optarg +
              " is shorter than the 3 ms that camcast pauses after every fragment (3 to 3600000)"};
        o.limits.quiet_time = std::chrono::milliseconds(ms);
        break;
      }
      case opt_max_image: o.limits.max_image = size(e, "maximum image size", optarg); break;
      case opt_max_senders:
        o.limits.max_senders = number(e, "number of senders", optarg, 1, 100000);
        break;
      case opt_name: {
        const result<camera_name> name = parseCameraName(optarg);
        if (!name) return failure{name.error};
        o.cameras.names.push_back(name.value);
        break;
      }
      case opt_max_cameras:
        o.cameras.max_cameras = number(e, "number of cameras", optarg, 1, 1000);
        break;
      case opt_camera_timeout:
        o.cameras.timeout = std::chrono::seconds(number(e, "camera timeout", optarg, 1, 86400));
        break;
      case opt_max_per_address:
        o.limits.max_per_address =
            number(e, "number of connections per address", optarg, 1, 100000);
        break;
      case opt_tcp_idle_timeout:
        o.limits.idle_timeout =
            std::chrono::seconds(number(e, "TCP idle timeout", optarg, 1, 86400));
        break;
      case opt_max_memory: o.max_memory = size(e, "memory budget", optarg); break;
      case opt_max_http:
        o.http.max_connections = number(e, "number of HTTP connections", optarg, 1, 100000);
        break;
      case opt_write_timeout:
        o.http.write_timeout = std::chrono::seconds(number(e, "write timeout", optarg, 1, 86400));
        break;
      case 'o': o.files.output = optarg; break;
      case 'd': o.files.directory = optarg; break;
      case 'k': o.files.keep = number(e, "number of images to keep", optarg, 0, 100000000); break;
      case opt_http: {
        const std::string text = optarg;
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0 || text.back() == ']')
          return failure{"bad HTTP address '" + text +
                         "' (ADDR:PORT, e.g. 0.0.0.0:8080 or [::]:8080)"};
        o.http.address = address(e, "--http", text.substr(0, colon));
        o.http.port = port(e, "HTTP port", text.c_str() + colon + 1);
        o.serve_http = true;
        break;
      }
      case opt_http_port:
        o.http.port = port(e, "HTTP port", optarg);
        o.serve_http = true;
        break;
      case opt_http_credentials: o.http.credentials_file = optarg; break;
      case opt_no_http: o.serve_http = false; break;
      case opt_allow: {
        const result<network> n = parseNetwork(optarg);
        if (!n) return failure{n.error};
        o.allow.push_back(n.value);
        break;
      }
      case opt_only_named: o.only_named = true; break;
      case opt_max_disk: o.files.max_disk = size(e, "disk bound", optarg); break;
      case opt_keep_forgotten: o.files.keep_forgotten = true; break;
      case opt_max_http_per_address:
        o.http.max_per_address =
            number(e, "number of HTTP connections per address", optarg, 1, 100000);
        break;
      case opt_header_timeout:
        o.http.header_timeout = std::chrono::seconds(number(e, "header timeout", optarg, 1, 3600));
        break;
      case 'q': o.quiet = true; break;
      case 'h':
        // Nothing after --help counts, as when it ended the run at once.
        o.help = true;
        return done{};
      case ':':
        return failure{std::string("option ") +
                       (optopt != 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                    : std::string(argv[optind - 1])) +
                       " needs an argument (see --help)"};
      default:
        return failure{std::string("unknown option ") +
                       (optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                    : std::string(argv[optind - 1])) +
                       " (see --help)"};
    }
  }
  if (!e.first.empty()) return failure{e.first};
  if (optind < argc)
    return failure{std::string("unexpected argument '") + argv[optind] + "' (see --help)"};
  if (!o.listen.udp && !o.listen.tcp)
    return failure{"--no-udp and --no-tcp leave nothing to listen on"};
  if (o.only_named && o.cameras.names.empty())
    return failure{"--only-named without a --name would take no sender"};
  for (const camera_name& n : o.cameras.names) {
    if (o.allow.empty()) break;
    bool inside = false;
    for (const network& net : o.allow) inside = inside || networkContains(net, n.address);
    if (!inside)
      return failure{"--name " + addressText(n.address) + "=" + n.name +
                     " is outside every --allow network"};
  }
  o.listen.udp_ports = udp_ports.empty() ? common_ports : udp_ports;
  o.listen.tcp_ports = tcp_ports.empty() ? common_ports : tcp_ports;
  return done{};
}

}  // namespace camcast::recv
