// The service settings check (camcast --service-check, the ExecStartPre= of
// camcast@.service): a table of good and bad values, and the unit and its
// example configuration read as systemd reads them, without systemd.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/service_check.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using settings_map = std::map<std::string, std::string>;

// The unit's own defaults, as its Environment= line gives them, with REMOTE_IP.
settings_map goodSettings() {
  // The starting point that the value tests change one setting at a time, so the whole set has to
  // pass the check. Its keys also serve as the list of checked settings that is compared with the
  // unit's command line; a setting added to the unit must be added here too.
  return {{"DEVICE", "/dev/video0"}, {"OUTPUT", "frame.jpg"},
          {"FORMAT", "mjpeg"},       {"IO", "mmap"},
          {"WIDTH", "1280"},         {"HEIGHT", "720"},
          {"QUALITY", "70"},         {"REMOTE_IP", "192.0.2.10"},
          {"REMOTE_PORT", "5000"},   {"TRANSPORT", "udp"},
          {"FRAGMENT_PAUSE", "3000"}};
}

// What the check says about these settings: its lines and its status.
std::pair<int, std::string> check(const settings_map& values) {
  // open_memstream gives a FILE that writes into memory it allocates itself, so the check's
  // messages can be read without a temporary file. Both variables must outlive the stream, which
  // fills them in.
  char* text = nullptr;
  size_t size = 0;
  FILE* err = open_memstream(&text, &size);
  const int status = serviceCheck(
      "/etc/camcast/door.conf",
      [&values](const char* key, std::string& value) {
        // Returning false for a missing key keeps "not set" apart from "set to nothing". The two
        // lead to different messages: an erased REMOTE_IP "is not set", an empty one is "not
        // allowed".
        const auto it = values.find(key);
        if (it == values.end()) return false;
        value = it->second;
        return true;
      },
      err);
  // Closing comes before reading, because the text pointer and the size are only up to date after
  // a flush or a close.
  std::fclose(err);
  std::string lines(text, size);
  // The buffer was allocated by the stream and belongs to the caller once the stream is closed.
  // The string above already holds a copy.
  std::free(text);
  return {status, lines};
}

// One setting given one value, with the rest of the settings good. For a bad value, allowed is the
// end of the expected message, without its newline.
struct value_case {
  const char* key;
  const char* value;
  const char* allowed;  // nullptr: a good value
};

// Shows a failing row as, for example, WIDTH=abc instead of three pointer values.
void PrintTo(const value_case& c, std::ostream* os) { *os << c.key << "=" << c.value; }

class ServiceValue : public ::testing::TestWithParam<value_case> {};

// Only one setting differs from a set that passes, so a line in the output can only come from this
// value. Full equality also rules out a second line.
TEST_P(ServiceValue, IsTakenOrRefusedInOneLine) {
  const value_case& c = GetParam();
  settings_map values = goodSettings();
  // Replaces the good value, since the table's keys are all present in goodSettings.
  values[c.key] = c.value;
  const auto [status, lines] = check(values);
  if (c.allowed == nullptr) {
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines, "");
  } else {
    EXPECT_EQ(status, 1);
    EXPECT_EQ(lines, std::string("/etc/camcast/door.conf: ") + c.key + "='" + c.value +
                         "' is not allowed: " + c.allowed + "\n");
  }
}

// Shared by the WIDTH and HEIGHT rows, which have the same limits and the same wording.
constexpr const char* kPixels = "a whole number of pixels from 1 to 16384";
constexpr const char* kFormats =
    "mjpeg, yuyv, rgb565, grey, uyvy, nv12, yu12, rgb24 or bgr24 (in any case), or 0 to 8";

// The rows sit on both sides of each limit: widths 1 and 16384 pass, 0 and 16385 do not. The check
// is stricter than the parse stage, which would read "640x" as 640 and store quality 300 as 44;
// here both are refused. Case is ignored for FORMAT and TRANSPORT but not for IO, so "MMAP" is
// refused. "99999999999" does not fit in 32 bits and must still be refused, not wrapped into
// range.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceValue,
    ::testing::Values(
        // The three that went wrong without a word.
        value_case{"WIDTH", "abc", kPixels},
        value_case{"QUALITY", "high", "a whole number from 0 to 100"},
        value_case{"TRANSPORT", "tcp", nullptr},
        value_case{"DEVICE", "/dev/v4l/by-id/usb-cam-video-index0", nullptr},
        value_case{"DEVICE", "video0", "the absolute path of a video device, such as /dev/video0"},
        value_case{"DEVICE", "", "the absolute path of a video device, such as /dev/video0"},
        value_case{"OUTPUT", "door.jpg", nullptr},
        value_case{"OUTPUT", "../etc/passwd", "a file name without /, such as frame.jpg"},
        value_case{"OUTPUT", "..", "a file name without /, such as frame.jpg"},
        value_case{"OUTPUT", "", "a file name without /, such as frame.jpg"},
        value_case{"FORMAT", "MJPEG", nullptr}, value_case{"FORMAT", "yuyv", nullptr},
        value_case{"FORMAT", "Nv12", nullptr}, value_case{"FORMAT", "0", nullptr},
        value_case{"FORMAT", "8", nullptr}, value_case{"FORMAT", "9", kFormats},
        value_case{"FORMAT", "mjpg", kFormats}, value_case{"FORMAT", "1x", kFormats},
        value_case{"FORMAT", "-1", kFormats}, value_case{"FORMAT", "", kFormats},
        value_case{"IO", "read", nullptr}, value_case{"IO", "userptr", nullptr},
        value_case{"IO", "MMAP", "mmap, read or userptr"},
        value_case{"IO", "mmap -d /dev/sda", "mmap, read or userptr"},
        value_case{"WIDTH", "1", nullptr}, value_case{"WIDTH", "16384", nullptr},
        value_case{"WIDTH", "0", kPixels}, value_case{"WIDTH", "16385", kPixels},
        value_case{"WIDTH", "640x", kPixels}, value_case{"WIDTH", " 640", kPixels},
        value_case{"WIDTH", "+640", kPixels}, value_case{"HEIGHT", "-480", kPixels},
        value_case{"HEIGHT", "99999999999", kPixels}, value_case{"QUALITY", "0", nullptr},
        value_case{"QUALITY", "100", nullptr},
        value_case{"QUALITY", "101", "a whole number from 0 to 100"},
        value_case{"QUALITY", "300", "a whole number from 0 to 100"},
        value_case{"REMOTE_IP", "127.0.0.1", nullptr},
        value_case{"REMOTE_IP", "camera.example", "a numeric IPv4 address, such as 192.0.2.10"},
        value_case{"REMOTE_IP", "256.1.1.1", "a numeric IPv4 address, such as 192.0.2.10"},
        value_case{"REMOTE_IP", "", "a numeric IPv4 address, such as 192.0.2.10"},
        value_case{"REMOTE_PORT", "1", nullptr}, value_case{"REMOTE_PORT", "65535", nullptr},
        value_case{"REMOTE_PORT", "0", "a whole number from 1 to 65535"},
        value_case{"REMOTE_PORT", "65536", "a whole number from 1 to 65535"},
        value_case{"REMOTE_PORT", "http", "a whole number from 1 to 65535"},
        value_case{"TRANSPORT", "UDP", nullptr}, value_case{"TRANSPORT", "TCP", nullptr},
        value_case{"TRANSPORT", "0", nullptr}, value_case{"TRANSPORT", "1", nullptr},
        value_case{"TRANSPORT", "2", "udp or tcp (or 0 for UDP, 1 for TCP)"},
        value_case{"TRANSPORT", "quic", "udp or tcp (or 0 for UDP, 1 for TCP)"},
        value_case{"FRAGMENT_PAUSE", "0", nullptr},
        value_case{"FRAGMENT_PAUSE", "1000000", nullptr},
        value_case{"FRAGMENT_PAUSE", "1000001", "a whole number of microseconds from 0 to 1000000"},
        value_case{"FRAGMENT_PAUSE", "3ms", "a whole number of microseconds from 0 to 1000000"}),
    [](const ::testing::TestParamInfo<value_case>& info) {
      std::string name = std::string(info.param.key) + "_";
      // Test names may hold only letters, digits and underscores, so other characters become
      // underscores. The cast is needed because isalnum is undefined for negative char values.
      for (const char* p = info.param.value; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      // The index keeps names unique where different values look the same after the replacement: "
      // 640" and "+640" both turn into "_640".
      return name + "_" + std::to_string(info.index);
    });

// Two faults at once must give two lines, so the check may not stop at the first. WIDTH is
// reported before REMOTE_IP although the map sorts them the other way, so the order is the check's
// own.
TEST(ServiceCheck, EveryBadOrMissingSettingHasItsLine) {
  settings_map values = goodSettings();
  values.erase("REMOTE_IP");
  values["WIDTH"] = "abc";
  const auto [status, lines] = check(values);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines,
            "/etc/camcast/door.conf: WIDTH='abc' is not allowed: a whole number of pixels from 1 "
            "to 16384\n"
            "/etc/camcast/door.conf: REMOTE_IP is not set: a numeric IPv4 address, such as "
            "192.0.2.10\n");
}

// ---- The unit and its example, read as systemd reads them ----

std::string readText(const std::string& path) {
  // A file that cannot be opened gives an empty string and no error here. For the unit it then
  // shows up as a failure in unitLine.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of the first KEY= line of the unit.
std::string unitLine(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  // rfind with position 0 matches only at the start of the line. The "=" is part of the match, so
  // a search for ExecStart does not stop at ExecStartPre=.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  // Marks the test as failed but lets it go on with an empty value, as a fatal failure cannot be
  // used in a function that returns a string.
  ADD_FAILURE() << "the unit has no " << key << "=";
  return "";
}

// Environment=A=1 B=2 (no quoting in our unit), then the file's KEY=VALUE
// lines over them: comments and empty lines aside, as EnvironmentFile= takes
// them.
settings_map serviceEnvironment(const std::string& unit, const std::string& conf) {
  settings_map values;
  std::istringstream defaults(unitLine(unit, "Environment"));
  // Splits at blanks, then each word at its first "=", so a value may itself contain "=".
  for (std::string kv; defaults >> kv;)
    values[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  std::istringstream in(conf);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    // Assignment overwrites, which lets the file win over the unit's defaults while settings it
    // does not name keep theirs.
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// ExecStart= with each ${KEY} replaced and %t, %i filled in, as words.
std::vector<std::string> execStart(const std::string& unit, const settings_map& values) {
  std::string line = unitLine(unit, "ExecStart");
  for (const auto& [key, value] : values) {
    const std::string ref = "${" + key + "}";
    // The search starts again from the front after each replacement, so every use of the key is
    // filled in. A value must not contain its own ${KEY}, or the loop would not end.
    for (size_t at = line.find(ref); at != std::string::npos; at = line.find(ref))
      line.replace(at, ref.size(), value);
  }
  line = std::regex_replace(line, std::regex("%t"), "/run");
  line = std::regex_replace(line, std::regex("%i"), "door");
  // Catches a setting that the command line uses but neither the unit nor the configuration
  // defines.
  EXPECT_EQ(line.find("${"), std::string::npos) << "a setting without a value: " << line;
  std::vector<std::string> words;
  std::istringstream in(line);
  // Splitting happens after the values are filled in, so a value with a blank in it would become
  // several words. The settings used here have none.
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Read from the source tree as a template, so the @...@ marks are still in place. The tests must
// expect them unreplaced.
const std::string kUnit = readText(std::string(CAMCAST_SOURCE_DIR) + "/dist/camcast@.service.in");
const std::string kSample = readText(std::string(CAMCAST_SOURCE_DIR) + "/dist/example.conf.sample");

// Compares the two sets for equality, so it fails both when the command line uses a setting that
// is not in the checked list and when the list holds one that the command line no longer uses.
TEST(ServiceUnit, ChecksEverySettingItsCommandLineUses) {
  std::set<std::string> used;
  const std::string exec = unitLine(kUnit, "ExecStart");
  // The group captures the bare name, so ${WIDTH} yields WIDTH. The regex and the searched string
  // are named variables because the iterator refers to them throughout the loop.
  const std::regex ref("\\$\\{([A-Z_]+)\\}");
  for (auto it = std::sregex_iterator(exec.begin(), exec.end(), ref); it != std::sregex_iterator();
       ++it)
    used.insert((*it)[1]);
  std::set<std::string> checked;
  for (const auto& [key, value] : goodSettings()) checked.insert(key);
  EXPECT_EQ(used, checked);
  EXPECT_EQ(unitLine(kUnit, "ExecStartPre"),
            "@CAMCAST_BINDIR@/camcast --service-check @CAMCAST_SYSCONFDIR@/camcast/%i.conf");
}

// The example as it stands: checked good, and camcast's parse stage makes
// of its command line Motion-JPEG at 1280x720 over UDP with the default pause.
TEST(ServiceUnit, TheExampleConfigurationIsAWebcamsMotionJpegAt720p) {
  const settings_map values = serviceEnvironment(kUnit, kSample);
  EXPECT_EQ(check(values), std::make_pair(0, std::string()));
  std::vector<std::string> argv = execStart(kUnit, values);
  // Fatal, because the next line writes to argv[0], which does not exist in an empty vector.
  ASSERT_FALSE(argv.empty());
  // Swaps the program for the probe and leaves the arguments as the unit has them. No camera is
  // needed, since the probe stops after parsing.
  argv[0] = PARSE_PROBE;
  const support::run_result r = support::runProgram(argv, {}, 10s);
  EXPECT_EQ(r.status(), 0) << r.err;
  EXPECT_EQ(r.out,
            "io=1 device=/dev/video0 output=/run/camcast/door/frame.jpg quality=70 width=1280 "
            "height=720 format=3 ip=127.0.0.1 port=5000 comm=0 pause=3000\n");
}

// Each setting by name reaches camcast as what it says, TRANSPORT=tcp as TCP.
TEST(ServiceUnit, NamedSettingsReachCamcastAsWhatTheySay) {
  // Only five settings are given here. The device, output name, quality, size and port in the
  // expected line come from the unit's defaults.
  settings_map values = serviceEnvironment(
      kUnit, "REMOTE_IP=192.0.2.10\nFORMAT=YUYV\nIO=userptr\nTRANSPORT=tcp\nFRAGMENT_PAUSE=0\n");
  EXPECT_EQ(check(values), std::make_pair(0, std::string()));
  std::vector<std::string> argv = execStart(kUnit, values);
  argv[0] = PARSE_PROBE;
  const support::run_result r = support::runProgram(argv, {}, 10s);
  EXPECT_EQ(r.status(), 0) << r.err;
  // The names arrive as numbers: userptr as io=2, YUYV as format=1, tcp as comm=1. A pause of 0
  // must come through as 0 and not fall back to 3000.
  EXPECT_EQ(r.out,
            "io=2 device=/dev/video0 output=/run/camcast/door/frame.jpg quality=70 width=640 "
            "height=480 format=1 ip=192.0.2.10 port=5000 comm=1 pause=0\n");
}

// The check mode of the real binary, from its environment, as ExecStartPre= runs it.
TEST(ServiceUnit, CamcastServiceCheckReadsItsEnvironment) {
  settings_map values = serviceEnvironment(kUnit, kSample);
  support::env_list env;
  for (const auto& [key, value] : values) env.emplace_back(key, value);
  // The values travel in the environment; the path on the command line is the one that leads each
  // message.
  support::run_result r =
      support::runProgram({CAMCAST_BINARY, "--service-check", "/etc/camcast/door.conf"}, env, 10s);
  EXPECT_EQ(r.status(), 0) << r.err;
  // Joining the streams checks in one step that a good configuration prints nothing at all.
  EXPECT_EQ(r.out + r.err, "");
  // Changes the same list in place, so the second run differs from the first in just these two
  // values.
  for (auto& [key, value] : env) {
    if (key == "WIDTH") value = "abc";
    if (key == "QUALITY") value = "high";
  }
  r = support::runProgram({CAMCAST_BINARY, "--service-check", "/etc/camcast/door.conf"}, env, 10s);
  EXPECT_EQ(r.status(), 1);
  EXPECT_EQ(r.out, "");
  // Both faults are reported in one run, in the check's own order: WIDTH first, although the
  // environment list was filled in sorted order with QUALITY ahead of it.
  EXPECT_EQ(
      r.err,
      "/etc/camcast/door.conf: WIDTH='abc' is not allowed: a whole number of pixels from 1 "
      "to 16384\n"
      "/etc/camcast/door.conf: QUALITY='high' is not allowed: a whole number from 0 to 100\n");
}

}  // namespace
