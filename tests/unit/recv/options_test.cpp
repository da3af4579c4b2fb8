// camcast-recv's command line.

#include "recv/options.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "recv/store/files.h"
#include "recv/options.h"
#include "recv/ingest/stats.h"
#include "support/files.h"
#include "support/json.h"
#include "support/temp_dir.h"
#include "support/test_images.h"
#include "support/wire.h"

using namespace camcast::recv;
using std::chrono::milliseconds;

namespace {

// The options of a command line, or the message that refuses it.
result<recv_options> parseLine(std::vector<std::string> args) {
  // The program's name takes the first place, as in main's argv. The vector was passed by value,
  // so the caller's arguments stay as they are.
  args.insert(args.begin(), "camcast-recv");
  std::vector<char*> argv;
  // The pointers are taken after the insert, which may move the strings and leave earlier pointers
  // dangling. From here on args must not change until parseOptions has returned.
  for (auto& a : args) argv.push_back(a.data());
  // argv ends with a null pointer, as main's does; the count passed below is that of args and
  // leaves it out.
  argv.push_back(nullptr);
  recv_options o;
  const result<> parsed = parseOptions(static_cast<int>(args.size()), argv.data(), o);
  if (!parsed) return failure{parsed.error};
  return o;
}

// For command lines that must be accepted. A refusal is recorded with its message and the test
// goes on, since ASSERT_TRUE cannot be used in a function that returns a value.
recv_options parse(const std::vector<std::string>& args) {
  const result<recv_options> parsed = parseLine(args);
  EXPECT_TRUE(parsed.ok()) << parsed.error;
  return parsed.value;
}

// An empty command line, so what is read here is what a user gets without any option.
TEST(Options, Defaults) {
  const recv_options o = parse({});
  EXPECT_TRUE(o.listen.udp);
  EXPECT_TRUE(o.listen.tcp);
  EXPECT_EQ(o.listen.udp_ports, std::vector<uint16_t>{5000});
  EXPECT_EQ(o.listen.tcp_ports, std::vector<uint16_t>{5000});
  EXPECT_TRUE(o.listen.addresses.empty());
  EXPECT_EQ(o.limits.quiet_time, milliseconds(200));
  // 16u << 20 is 16777216 bytes, or 16 MiB.
  EXPECT_EQ(o.limits.max_image, 16u << 20);
  EXPECT_TRUE(o.serve_http);
  EXPECT_EQ(o.http.address, "127.0.0.1");
  EXPECT_EQ(o.http.port, 8080);
  EXPECT_EQ(o.files.keep, 100u);
  EXPECT_EQ(o.limits.max_senders, 32u);
  EXPECT_EQ(o.limits.max_per_address, 8u);
  EXPECT_EQ(o.limits.idle_timeout, milliseconds(10000));
  EXPECT_EQ(o.http.max_connections, 256u);
  EXPECT_EQ(o.http.write_timeout, milliseconds(10000));
  EXPECT_EQ(o.max_memory, 256u << 20);
}

// The units differ by option: the idle and write timeouts are given in seconds (3 becomes 3000
// ms), the quiet time in milliseconds (3 stays 3). The suffix M multiplies by 1 << 20, so 64M is
// 67108864 bytes. A quiet time of 3 is the least accepted; 2 is refused in the table of bad
// command lines.
TEST(Options, Bounds) {
  const recv_options o =
      parse({"--max-per-address", "2", "--tcp-idle-timeout", "3", "--max-http", "20",
             "--write-timeout", "4", "--max-memory", "64M", "--quiet-time", "3"});
  EXPECT_EQ(o.limits.max_per_address, 2u);
  EXPECT_EQ(o.limits.idle_timeout, milliseconds(3000));
  EXPECT_EQ(o.http.max_connections, 20u);
  EXPECT_EQ(o.http.write_timeout, milliseconds(4000));
  EXPECT_EQ(o.max_memory, 64u << 20);
  EXPECT_EQ(o.limits.quiet_time, milliseconds(3));
}

TEST(Options, Values) {
  // Mixes short and long options, and values given after a space or after an equals sign.
  const recv_options o = parse({"-p",
                                "6000",
                                "--udp-port=7000",
                                "-a",
                                "[::1]",
                                "-a",
                                "127.0.0.1",
                                "--quiet-time",
                                "50",
                                "--max-image",
                                "2M",
                                "--max-senders",
                                "4",
                                "-o",
                                "x.jpg",
                                "-d",
                                "dir",
                                "-k",
                                "0",
                                "--http",
                                "[::]:9000",
                                "--http-credentials",
                                "cred",
                                "-q"});
  // -p sets the port of both protocols and --udp-port replaces it for UDP, so TCP keeps 6000.
  EXPECT_EQ(o.listen.udp_ports, std::vector<uint16_t>{7000});
  EXPECT_EQ(o.listen.tcp_ports, std::vector<uint16_t>{6000});
  // A repeated -a adds to the list in the order given, and the brackets around an IPv6 address are
  // taken off.
  EXPECT_EQ(o.listen.addresses, (std::vector<std::string>{"::1", "127.0.0.1"}));
  EXPECT_EQ(o.limits.quiet_time, milliseconds(50));
  EXPECT_EQ(o.limits.max_image, 2u << 20);
  EXPECT_EQ(o.limits.max_senders, 4u);
  EXPECT_EQ(o.files.output, "x.jpg");
  EXPECT_EQ(o.files.directory, "dir");
  // A count of 0 is accepted and kept as 0, not replaced by the default of 100.
  EXPECT_EQ(o.files.keep, 0u);
  // The last colon outside the brackets parts address and port: "[::]:9000" gives "::" and 9000.
  EXPECT_EQ(o.http.address, "::");
  EXPECT_EQ(o.http.port, 9000);
  EXPECT_EQ(o.http.credentials_file, "cred");
  EXPECT_TRUE(o.quiet);
  // --no-tcp is accepted here because UDP remains; together with --no-udp it is refused.
  EXPECT_FALSE(parse({"--no-http", "--no-tcp"}).serve_http);
  EXPECT_FALSE(parse({"--no-tcp"}).listen.tcp);
  EXPECT_EQ(parse({"--http-port", "81"}).http.port, 81);

  // Lists and ranges of ports, for both or each.
  EXPECT_EQ(parse({"-p", "5000-5002"}).listen.udp_ports, (std::vector<uint16_t>{5000, 5001, 5002}));
  EXPECT_EQ(parse({"-p", "5000-5002"}).listen.tcp_ports, (std::vector<uint16_t>{5000, 5001, 5002}));
  // A list may hold single ports and ranges: "5000,5002-5003" gives 5000, 5002 and 5003, without
  // 5001.
  const recv_options lists = parse({"--udp-port", "5000,5002-5003", "--tcp-port", "6000-6001"});
  EXPECT_EQ(lists.listen.udp_ports, (std::vector<uint16_t>{5000, 5002, 5003}));
  EXPECT_EQ(lists.listen.tcp_ports, (std::vector<uint16_t>{6000, 6001}));
  // Port 0 is accepted when it stands alone; in a list with others it is refused.
  EXPECT_EQ(parse({"-p", "0"}).listen.udp_ports, std::vector<uint16_t>{0});
  // A name may belong to one port of an address. The brackets keep the colons of an IPv6 address
  // apart from the one before the port.
  const recv_options named = parse({"--name", "10.0.0.2:5001=back", "--name", "[::1]:5002=desk"});
  // An ASSERT, as the lines below index the vector and would read past its end if a name were
  // missing.
  ASSERT_EQ(named.cameras.names.size(), 2u);
  EXPECT_EQ(named.cameras.names[0].port, 5001);
  EXPECT_EQ(named.cameras.names[1].port, 5002);
  EXPECT_EQ(addressText(named.cameras.names[1].address), "::1");

  // The same option without a port, where the name goes with the address alone.
  const recv_options c = parse({"--name", "10.0.0.2=door", "--name", "[::1]=desk", "--max-cameras",
                                "3", "--camera-timeout", "5"});
  ASSERT_EQ(c.cameras.names.size(), 2u);
  EXPECT_EQ(c.cameras.names[0].name, "door");
  EXPECT_EQ(addressText(c.cameras.names[0].address), "10.0.0.2");
  EXPECT_EQ(c.cameras.names[1].name, "desk");
  EXPECT_EQ(addressText(c.cameras.names[1].address), "::1");
  EXPECT_EQ(c.cameras.max_cameras, 3u);
  EXPECT_EQ(c.cameras.timeout, std::chrono::seconds(5));
  EXPECT_EQ(parse({}).cameras.max_cameras, 16u);
  EXPECT_EQ(parse({}).cameras.timeout, std::chrono::seconds(60));
}

TEST(Options, HelpAsksForTheUsageText) {
  // Whatever follows --help is not read (main prints the text on stdout and ends with status 0).
  for (const char* flag : {"--help", "-h"}) EXPECT_TRUE(parse({flag, "-p", "99999"}).help) << flag;
  EXPECT_FALSE(parse({}).help);
  // In this regex a dot does not match a line break, hence (.|\n)* to cross lines. The order is
  // checked as well: the usage line, then --no-http, then -h, --help.
  EXPECT_TRUE(std::regex_search(
      usageText(),
      std::regex("^Usage: camcast-recv \\[options\\]\n(.|\n)*--no-http(.|\n)*-h, --help")))
      << usageText();
}

// Covers values out of range, malformed lists, options that contradict one another, and unknown or
// incomplete options. For example, "1000-2000" asks for 1001 ports where at most 256 are allowed,
// and "5000-5001,5001" names 5001 both in a range and alone.
TEST(Options, BadCommandLinesEndWithOneLine) {
  struct {
    std::vector<std::string> args;
    // A regular expression, so the parentheses of a message are escaped. A pattern that ends in $
    // fixes the whole message; one without it fixes just the beginning.
    const char* message;
  } const cases[] = {
      {{"-p", "65536"}, "^bad port '65536' \\(0 to 65535\\)$"},
      {{"-p", "-1"}, "^bad port '-1'"},
      {{"--udp-port", "x"}, "^bad UDP port 'x'"},
      {{"--udp-port", "5000-"}, "^bad UDP port '5000-'"},
      {{"--tcp-port", "5000,x"}, "^bad TCP port 'x'"},
      {{"-p", "5003-5000"}, "^bad port range '5003-5000' \\(the first port is the lower\\)$"},
      {{"-p", "5000,5000"}, "^bad port list '5000,5000': 5000 twice$"},
      {{"-p", "5000-5001,5001"}, "^bad port list '5000-5001,5001': 5001 twice$"},
      {{"-p", "0,5000"}, "^bad port list '0,5000': port 0 \\(any\\) only alone$"},
      {{"-p", "1000-2000"}, "^bad port list '1000-2000': more than 256 ports$"},
      {{"--name", "10.0.0.2:0=back"},
       "^bad port '0' in --name '10.0.0.2:0=back' \\(1 to 65535\\)$"},
      {{"-a", "localhost"}, "^bad address 'localhost' for --address$"},
      {{"--http", "8080"}, "^bad HTTP address '8080'"},
      {{"--http", "256.1.1.1:80"}, "^bad address '256.1.1.1' for --http$"},
      {{"--max-image", "0"}, "^bad maximum image size '0'"},
      {{"--quiet-time", "5ms"}, "^bad quiet time '5ms'"},
      {{"--name", "door"}, "^bad --name 'door' \\(ADDRESS=NAME"},
      {{"--name", "10.0.0.2=a.b"}, "^bad camera name 'a.b' in --name '10.0.0.2=a.b'"},
      {{"--name", "cam1=door"}, "^bad address 'cam1' in --name"},
      {{"--max-cameras", "0"}, "^bad number of cameras '0' \\(1 to 1000\\)$"},
      {{"--camera-timeout", "0"}, "^bad camera timeout '0'"},
      {{"--quiet-time", "2"},
       "^--quiet-time 2 is shorter than the 3 ms that camcast pauses after every fragment"},
      {{"--quiet-time", "0"}, "^--quiet-time 0 is shorter than the 3 ms"},
      {{"--tcp-idle-timeout", "0"}, "^bad TCP idle timeout '0'"},
      {{"--max-memory", "1T"}, "^bad memory budget '1T'"},
      {{"--no-udp", "--no-tcp"}, "^--no-udp and --no-tcp leave nothing to listen on$"},
      {{"--frobnicate"}, "^unknown option --frobnicate \\(see --help\\)$"},
      {{"-x"}, "^unknown option -x \\(see --help\\)$"},
      {{"-o"}, "^option -o needs an argument \\(see --help\\)$"},
      {{"extra"}, "^unexpected argument 'extra'"},
  };
  // The program prints the message as one line on stderr and ends with status
  // 1 (see the program's own tests).
  for (const auto& c : cases) {
    // Calls parseLine, not parse, since parse would record the expected refusal as a failure.
    const result<recv_options> parsed = parseLine(c.args);
    EXPECT_FALSE(parsed.ok()) << c.args[0];
    // A line break inside the message would turn the one line on stderr into several.
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
    EXPECT_TRUE(std::regex_search(parsed.error, std::regex(c.message)))
        << c.args[0] << ": " << parsed.error;
  }
}

}  // namespace
