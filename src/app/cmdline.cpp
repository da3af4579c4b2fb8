#include "app/cmdline.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "app/service_check.h"
#include "common/formats.h"
#include "common/settings.h"

namespace {

// Long options without a short letter; out of the range of any character.
enum : int {
  kFragmentPause = 0x100,
  kServiceCheck,
};

// The longest pause after a fragment that --fragment-pause takes: a second.
constexpr unsigned long kMaxFragmentPause = 1000000;

const char short_options[] = "d:ho:q:mruW:H:p:i:f:t:";

const struct option long_options[] = {
    {"device", required_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"output", required_argument, nullptr, 'o'},
    {"quality", required_argument, nullptr, 'q'},
    {"mmap", no_argument, nullptr, 'm'},
    {"read", no_argument, nullptr, 'r'},
    {"userptr", no_argument, nullptr, 'u'},
    {"width", required_argument, nullptr, 'W'},
    {"height", required_argument, nullptr, 'H'},
    {"remote_ip", required_argument, nullptr, 'i'},
    {"remote_port", required_argument, nullptr, 'p'},
    {"input_format", required_argument, nullptr, 'f'},
    {"comm_type", required_argument, nullptr, 't'},
    {"fragment-pause", required_argument, nullptr, kFragmentPause},
    {"service-check", required_argument, nullptr, kServiceCheck},
    {nullptr, 0, nullptr, 0},
};

// -f takes a format's name in any case; every other word is read as a
// number, as it always was.
int32_t inputFormatArgument(const char* word) {
  const input_format_info* named = inputFormatByName(word);
  return named != nullptr ? named->value : std::atoi(word);
}

// -t takes udp and tcp in any case; every other word is read as a number,
// as it always was.
int32_t transportArgument(const char* word) {
  if (strcasecmp(word, "udp") == 0) return COMM_UDP;
  if (strcasecmp(word, "tcp") == 0) return COMM_TCP;
  return std::atoi(word);
}

// Digits only, no sign or space, within the bound.
bool readMicroseconds(const char* text, uint32_t& out) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > kMaxFragmentPause) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// "0 RGB565, 1 YUYV, ..." for the message about an unknown -f value.
void listFormats(FILE* err) {
  int32_t count = 0;
  const input_format_info* formats = inputFormats(count);
  for (int32_t i = 0; i < count; ++i)
    std::fprintf(err, "%s%d %s", i == 0 ? "" : ", ", formats[i].value, formats[i].label);
}

}  // namespace

void usage(FILE* fp, int /*argc*/, char** argv) {
  std::fprintf(fp,
               "Usage: %s [options]\n"
               "\n"
               "Options:\n"
               "-d | --device name   Video device name [/dev/video0]\n"
               "-h | --help          Print this message\n"
               "-o | --output        JPEG output filename\n"
               "-q | --quality       JPEG quality (0-100)\n"
               "-m | --mmap          Use memory mapped buffers\n"
               "-r | --read          Use read() calls\n"
               "-u | --userptr       Use application allocated buffers\n"
               "-W | --width         width\n"
               "-H | --height        height\n",
               argv[0]);
}

parse_outcome parseCommandLine(int argc, char** argv, FILE* out, FILE* err) {
  bool quality_given = false;
  optind = 0;  // a full reset of getopt's state, so the stage can run again
  opterr = 1;
  for (;;) {
    int index = 0;
    const int c = getopt_long(argc, argv, short_options, long_options, &index);
    if (c == -1) break;
    switch (c) {
      case 'd': settings.deviceName = optarg; break;
      case 'h': usage(out, argc, argv); return {false, EXIT_SUCCESS};
      case 'o': settings.jpegFilename = optarg; break;
      case 'q':
        settings.jpegQuality = static_cast<uint8_t>(std::atoi(optarg));
        quality_given = true;
        break;
      case 'm': settings.io = IO_MMAP; break;
      case 'r': settings.io = IO_READ; break;
      case 'u': settings.io = IO_USERPTR; break;
      case 'W': settings.width = std::atoi(optarg); break;
      case 'H': settings.height = std::atoi(optarg); break;
      case 'i': settings.remote_ip = optarg; break;
      case 'p': settings.remote_port = std::atoi(optarg); break;
      case 'f': settings.input_format = inputFormatArgument(optarg); break;
      case 't': settings.comm_type = transportArgument(optarg); break;
      case kServiceCheck:  // ends the process at its place, as -h does
        return {false, serviceCheckEnvironment(optarg, err)};
      case kFragmentPause:
        if (!readMicroseconds(optarg, settings.fragment_pause)) {
          std::fprintf(err,
                       "Bad fragment pause '%s': a whole number of microseconds from 0 to %lu\n",
                       optarg, kMaxFragmentPause);
          return {false, EXIT_FAILURE};
        }
        break;
      default:  // getopt_long has already said what is wrong
        usage(err, argc, argv);
        return {false, EXIT_FAILURE};
    }
  }

  if (settings.jpegFilename == nullptr) {
    std::fprintf(err, "You have to specify JPEG output filename!\n\n");
    usage(out, argc, argv);
    return {false, EXIT_FAILURE};
  }
  // Without a receiver the start-up would convert a null address.
  if (settings.remote_ip == nullptr) {
    std::fprintf(err, "You have to specify the receiver's IPv4 address (-i)!\n");
    return {false, EXIT_FAILURE};
  }
  // inet_addr would turn anything else into 255.255.255.255 and, with
  // broadcast allowed, send every image to the whole local network.
  in_addr parsed{};
  if (inet_aton(settings.remote_ip, &parsed) == 0) {
    std::fprintf(err, "'%s' is not an IPv4 address\n", settings.remote_ip);
    return {false, EXIT_FAILURE};
  }
  // Any other value would encode nothing and keep sending a stale file.
  if (inputFormatByValue(settings.input_format) == nullptr) {
    std::fprintf(err, "Unknown input format %d (", settings.input_format);
    listFormats(err);
    std::fprintf(err, ")\n");
    return {false, EXIT_FAILURE};
  }
  if (settings.input_format == INPUT_MJPEG && quality_given)
    std::fprintf(err,
                 "-q has no effect with -f 3: Motion-JPEG frames are sent as the camera "
                 "encoded them\n");
  return {true, EXIT_SUCCESS};
}

void parseStage(int argc, char** argv) {
  const parse_outcome outcome = parseCommandLine(argc, argv, stdout, stderr);
  if (!outcome.proceed) {
    std::fflush(stdout);
    std::exit(outcome.status);
  }
}
