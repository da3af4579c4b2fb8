/*
 * Checks the service's settings against one table that pairs each key with a test and the wording
 * of what it allows. serviceCheck walks the table, fetches each value through the caller's lookup
 * and reports every failure instead of stopping at the first. serviceCheckEnvironment is the same
 * walk with the process environment as the source; parseCommandLine runs it for --service-check
 * and ends with its status.
 */
#include "app/service_check.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "common/formats.h"
#include "common/settings.h"

namespace {

// A whole decimal number within [low, high]: digits only, no sign or space.
bool wholeNumber(const std::string& text, unsigned long low, unsigned long high) {
  // Ten characters at most, leading zeros included, so "0000000080" passes as 80 and an eleventh
  // digit is refused. Where unsigned long has 32 bits, strtoul clamps a larger number to its
  // maximum, which is still above every bound used here.
  if (text.empty() || text.size() > 10) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

bool formatValue(const std::string& text) {
  if (inputFormatByName(text.c_str()) != nullptr) return true;
  return wholeNumber(text, 0, INPUT_FORMAT_COUNT - 1);
}

bool ioMethod(const std::string& text) {
  return text == "mmap" || text == "read" || text == "userptr";
}

bool transport(const std::string& text) {
  return strcasecmp(text.c_str(), "udp") == 0 || strcasecmp(text.c_str(), "tcp") == 0 ||
         text == "0" || text == "1";
}

bool ipv4Address(const std::string& text) {
  in_addr parsed{};
  // The same inet_aton test that parseCommandLine applies to -i, so the two agree on what an
  // address is.
  return !text.empty() && inet_aton(text.c_str(), &parsed) != 0;
}

bool absolutePath(const std::string& text) {
  // The length test refuses a bare "/".
  return text.size() > 1 && text[0] == '/' && text.find('\n') == std::string::npos;
}

// A name inside the service's runtime folder.
bool fileName(const std::string& text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
         text.find('\n') == std::string::npos;
}

struct setting_rule {
  const char* key;
  bool (*allowed)(const std::string&);
  const char* what;  // what is allowed, for the message
};

// The bounds stand twice, in the test and in its message, and must change together. FRAGMENT_PAUSE
// also has to match kMaxFragmentPause in cmdline.cpp. The lambdas capture nothing, which lets them
// convert to plain function pointers.
const setting_rule kRules[] = {
    {"DEVICE", absolutePath, "the absolute path of a video device, such as /dev/video0"},
    {"OUTPUT", fileName, "a file name without /, such as frame.jpg"},
    {"FORMAT", formatValue,
     "mjpeg, yuyv, rgb565, grey, uyvy, nv12, yu12, rgb24 or bgr24 (in any case), or 0 to 8"},
    {"IO", ioMethod, "mmap, read or userptr"},
    {"WIDTH", [](const std::string& t) { return wholeNumber(t, 1, 16384); },
     "a whole number of pixels from 1 to 16384"},
    {"HEIGHT", [](const std::string& t) { return wholeNumber(t, 1, 16384); },
     "a whole number of pixels from 1 to 16384"},
    {"QUALITY", [](const std::string& t) { return wholeNumber(t, 0, 100); },
     "a whole number from 0 to 100"},
    {"REMOTE_IP", ipv4Address, "a numeric IPv4 address, such as 192.0.2.10"},
    {"REMOTE_PORT", [](const std::string& t) { return wholeNumber(t, 1, 65535); },
     "a whole number from 1 to 65535"},
    {"TRANSPORT", transport, "udp or tcp (or 0 for UDP, 1 for TCP)"},
    {"FRAGMENT_PAUSE", [](const std::string& t) { return wholeNumber(t, 0, 1000000); },
     "a whole number of microseconds from 0 to 1000000"},
};

}  // namespace

int serviceCheck(const char* file, const setting_lookup& lookup, FILE* err) {
  int status = 0;
  for (const setting_rule& rule : kRules) {
    std::string value;
    if (!lookup(rule.key, value)) {
      std::fprintf(err, "%s: %s is not set: %s\n", file, rule.key, rule.what);
      status = 1;
    } else if (!rule.allowed(value)) {
      std::fprintf(err, "%s: %s='%s' is not allowed: %s\n", file, rule.key, value.c_str(),
                   rule.what);
      status = 1;
    }
  }
  return status;
}

int serviceCheckEnvironment(const char* file, FILE* err) {
  return serviceCheck(
      file,
      [](const char* key, std::string& value) {
        const char* found = std::getenv(key);
        // Only an unset variable counts as missing; one set to nothing goes on to its rule.
        if (found == nullptr) return false;
        value = found;
        return true;
      },
      err);
}
