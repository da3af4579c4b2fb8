/*
 * Starts a small probe program, and at the end the real camcast binary, as child processes and
 * compares their exit status, stdout and stderr with expectations written out by hand. One table
 * holds command lines that must parse, each with the settings line the probe prints for it; a
 * second holds command lines that must end the program early, with their messages. Both tables go
 * through the same run helper, which also fails a test if the child cannot be run or hangs. The
 * shared string constants are built from one another, so they must stay in their order of
 * definition.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;

using support::run_result;

// Runs program with args and collects both streams and the exit status. The
// parse stage ends at once; 10 s is far beyond any sane run.
run_result run(const std::string& program, const std::vector<std::string>& args) {
  // The program's path goes in first and becomes the child's argv[0]. The usage text and the
  // option errors repeat that path, which is why the expectations below are built from the same
  // string.
  std::vector<std::string> argv = {program};
  // With an empty args the child gets its own name and nothing else; the NoOptions row relies on
  // that.
  argv.insert(argv.end(), args.begin(), args.end());
  // The second argument is the list of environment settings. It stays empty because these tests
  // pass everything on the command line.
  run_result result = support::runProgram(argv, {}, 10s);
  // These are EXPECT checks because a fatal ASSERT contains a plain return, which does not compile
  // in a function that returns a value. After a failure here the result still goes back, and the
  // caller's own checks run on it.
  EXPECT_EQ(result.error, "");
  // A child that hangs is reported by name here; without this line the failure would show only as
  // an odd status or missing output.
  EXPECT_FALSE(result.timed_out) << program;
  return result;
}

// The usage text, copied here on purpose: the test is to fail when the
// program's text changes, so it must not take the text from the program.
std::string usage_text(const std::string& program) {
  // The program name is a parameter because the probe and camcast each print their own path. The
  // text is compared byte for byte, so the column spacing, the two blank lines' worth of layout
  // and the single newline at the end all count.
  return "Usage: " + program +
         " [options]\n"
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
         "-H | --height        height\n";
}

// PARSE_PROBE has to come from the build as a string that names the probe to start. The constant
// stands above the ones made from it, such as usage, because variables at namespace scope in one
// source file are initialised from top to bottom.
const std::string kProbe = PARSE_PROBE;

// The settings line that the probe prints for a command line that parses.
std::string settings_line(int io, const std::string& output, int quality, int width, int height,
                          int format, const std::string& ip, int port, int comm,
                          const std::string& device = "/dev/video0", unsigned pause = 3000) {
  return "io=" + std::to_string(io) + " device=" + device + " output=" + output +
         " quality=" + std::to_string(quality) + " width=" + std::to_string(width) +
         " height=" + std::to_string(height) + " format=" + std::to_string(format) + " ip=" + ip +
         " port=" + std::to_string(port) + " comm=" + std::to_string(comm) +
         " pause=" + std::to_string(pause) + "\n";
}

// Guards the copied text itself, without starting a program: a character added or lost in
// usage_text by accident fails here. With a real name the text grows by the length of the name
// less two, so a path of 20 characters gives 420.
TEST(UsageText, Is402CharactersWithTheFormatCounted) {
  // "%s" stands for the program name; with it counted as two characters the
  // text is 402 long.
  EXPECT_EQ(usage_text("%s").size(), 402u);
}

// One command line that must parse, with the exact output it must cause. The name becomes the last
// part of the test's name, so it may hold only letters, digits and underscores and must be unique
// in the table.
struct accepted_case {
  const char* name;
  std::vector<std::string> args;
  std::string expected;
  // Empty by default, so a row that leaves it out demands a silent stderr. Only the rows that
  // combine -q with Motion-JPEG set it.
  std::string err = "";
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as the struct. It makes a failure show the row's name instead of a dump of the
// whole struct.
void PrintTo(const accepted_case& c, std::ostream* os) { *os << c.name; }

class Accepted : public ::testing::TestWithParam<accepted_case> {};

// Runs the probe once per row and compares both streams in full. Because the settings line holds
// every field the probe prints, a row also proves that the options it does not name kept their
// defaults.
TEST_P(Accepted, SettingsAreAsGiven) {
  const auto& c = GetParam();
  const run_result r = run(kProbe, c.args);
  // The probe returns 0 after parseStage has come back. A refused command line ends the process
  // inside parseStage, so a wrong refusal shows up here as status 1 and below as a missing
  // settings line.
  EXPECT_EQ(r.status(), 0);
  // Compared whole, so a warning that a row does not expect fails it even when the settings are
  // right.
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, c.expected);
}

// The receiver for most rows. Each accepted row has to give an address and an output name, since
// the parse stage refuses a command line that lacks either. Nothing is sent to it: the probe only
// parses and prints.
const std::string ip = "127.0.0.1";

// Expected values follow from a few rules. Quality keeps its low 8 bits: 300 - 256 = 44, -1
// becomes 255, 256 becomes 0. Numbers are read up to the first character that does not fit, so
// "320x" is 320, "4k" is 4 and "abc" is 0. The last occurrence wins, also among the I/O flags (0
// read, 1 mmap, 2 userptr), so -urm ends as 1. Long names may be cut while they stay unique:
// --remote_p is enough to tell the port from --remote_ip. Port, transport and width are stored
// without a range check here.
INSTANTIATE_TEST_SUITE_P(
    ParseStage, Accepted,
    ::testing::Values(
        accepted_case{"Defaults",
                      {"-o", "f.jpg", "-i", ip},
                      settings_line(1, "f.jpg", 70, 640, 480, 0, ip, 0, 0)},
        accepted_case{"Quality100",
                      {"-o", "f", "-i", ip, "-q", "100"},
                      settings_line(1, "f", 100, 640, 480, 0, ip, 0, 0)},
        accepted_case{"Quality300KeepsLow8Bits",
                      {"-o", "f", "-i", ip, "-q", "300"},
                      settings_line(1, "f", 44, 640, 480, 0, ip, 0, 0)},
        accepted_case{"QualityMinus1",
                      {"-o", "f", "-i", ip, "-q", "-1"},
                      settings_line(1, "f", 255, 640, 480, 0, ip, 0, 0)},
        accepted_case{"Quality256",
                      {"-o", "f", "-i", ip, "-q", "256"},
                      settings_line(1, "f", 0, 640, 480, 0, ip, 0, 0)},
        accepted_case{"WidthNotANumber",
                      {"-o", "f", "-i", ip, "-W", "abc"},
                      settings_line(1, "f", 70, 0, 480, 0, ip, 0, 0)},
        accepted_case{"WidthWithTrailingText",
                      {"-o", "f", "-i", ip, "-W", "320x", "-H", " 240"},
                      settings_line(1, "f", 70, 320, 240, 0, ip, 0, 0)},
        accepted_case{"MmapThenRead",
                      {"-o", "f", "-i", ip, "-m", "-r"},
                      settings_line(0, "f", 70, 640, 480, 0, ip, 0, 0)},
        accepted_case{"ReadThenMmap",
                      {"-o", "f", "-i", ip, "-r", "-m"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0)},
        accepted_case{"Userptr",
                      {"-o", "f", "-i", ip, "--userptr"},
                      settings_line(2, "f", 70, 640, 480, 0, ip, 0, 0)},
        accepted_case{"GroupedFlags",
                      {"-urm", "-o", "f", "-i", ip},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0)},
        accepted_case{"AttachedArguments",
                      {"-ofile.jpg", "-i127.0.0.2", "-q50", "-f2"},
                      settings_line(1, "file.jpg", 50, 640, 480, 2, "127.0.0.2", 0, 0)},
        accepted_case{"LongFormsAndAbbreviations",
                      {"--out=x.jpg", "--remote_ip", ip, "--remote_p=5000", "--comm", "1",
                       "--input_format=1", "--dev", "/dev/video3", "--wid", "320", "--hei=200",
                       "--qual", "90"},
                      settings_line(1, "x.jpg", 90, 320, 200, 1, ip, 5000, 1, "/dev/video3")},
        accepted_case{"LaterOccurrenceWins",
                      {"-o", "a", "-o", "b", "-i", ip, "-i", "127.0.0.3"},
                      settings_line(1, "b", 70, 640, 480, 0, "127.0.0.3", 0, 0)},
        accepted_case{"StrayWordChangesNothing",
                      {"-o", "f", "stray.txt", "-i", ip},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0)},
        accepted_case{"DoubleDashEndsOptions",
                      {"-o", "f", "-i", ip, "--", "-q", "5"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0)},
        accepted_case{"OutOfRangeNumbersAreStored",
                      {"-o", "f", "-i", ip, "-p", "65536", "-t", "9", "-W", "0"},
                      settings_line(1, "f", 70, 0, 480, 0, ip, 65536, 9)},
        accepted_case{"NegativePortAndTransport",
                      {"-o", "f", "-i", ip, "-p", "-1", "-t", "-1"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, -1, -1)},
        accepted_case{"BroadcastTypedOnPurpose",
                      {"-o", "f", "-i", "255.255.255.255"},
                      settings_line(1, "f", 70, 640, 480, 0, "255.255.255.255", 0, 0)},
        accepted_case{"ShortDottedForm",
                      {"-o", "f", "-i", "127.1"},
                      settings_line(1, "f", 70, 640, 480, 0, "127.1", 0, 0)},
        // The formats by value and by name, in any case; any other word is
        // read as a number, as always.
        accepted_case{"Format3Mjpeg",
                      {"-o", "f", "-i", ip, "-f", "3"},
                      settings_line(1, "f", 70, 640, 480, 3, ip, 0, 0)},
        accepted_case{"Format8Bgr24",
                      {"-o", "f", "-i", ip, "-f8"},
                      settings_line(1, "f", 70, 640, 480, 8, ip, 0, 0)},
        accepted_case{"FormatNameRgb565",
                      {"-o", "f", "-i", ip, "-f", "rgb565"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0)},
        accepted_case{"FormatNameYuyv",
                      {"-o", "f", "-i", ip, "-f", "yuyv"},
                      settings_line(1, "f", 70, 640, 480, 1, ip, 0, 0)},
        accepted_case{"FormatNameGrey",
                      {"-o", "f", "-i", ip, "-f", "Grey"},
                      settings_line(1, "f", 70, 640, 480, 2, ip, 0, 0)},
        accepted_case{"FormatNameMjpeg",
                      {"-o", "f", "-i", ip, "-f", "MJPEG"},
                      settings_line(1, "f", 70, 640, 480, 3, ip, 0, 0)},
        accepted_case{"FormatNameUyvy",
                      {"-o", "f", "-i", ip, "--input_format=uyvy"},
                      settings_line(1, "f", 70, 640, 480, 4, ip, 0, 0)},
        accepted_case{"FormatNameNv12",
                      {"-o", "f", "-i", ip, "-f", "nV12"},
                      settings_line(1, "f", 70, 640, 480, 5, ip, 0, 0)},
        accepted_case{"FormatNameYu12",
                      {"-o", "f", "-i", ip, "-f", "yu12"},
                      settings_line(1, "f", 70, 640, 480, 6, ip, 0, 0)},
        accepted_case{"FormatNameRgb24",
                      {"-o", "f", "-i", ip, "-f", "RGB24"},
                      settings_line(1, "f", 70, 640, 480, 7, ip, 0, 0)},
        accepted_case{"FormatNameBgr24",
                      {"-o", "f", "-i", ip, "-f", "bgr24"},
                      settings_line(1, "f", 70, 640, 480, 8, ip, 0, 0)},
        accepted_case{"FormatOtherWordIsANumber",
                      {"-o", "f", "-i", ip, "-f", "mjpg"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0)},
        accepted_case{"FormatWordAfterANumber",
                      {"-o", "f", "-i", ip, "-f", "4k"},
                      settings_line(1, "f", 70, 640, 480, 4, ip, 0, 0)},
        accepted_case{"FormatNameWithSpaceIsANumber",
                      {"-o", "f", "-i", ip, "-f", " yuyv"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0)},
        // -t takes the transports' names too; other words are numbers.
        accepted_case{"TransportNameTcp",
                      {"-o", "f", "-i", ip, "-t", "tcp"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 1)},
        accepted_case{"TransportNameUdpAnyCase",
                      {"-o", "f", "-i", ip, "-t", "1", "--comm=UDP"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0)},
        accepted_case{"TransportOtherWordIsANumber",
                      {"-o", "f", "-i", ip, "-t", "tcp4"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0)},
        // -q cannot change Motion-JPEG frames: one line says so.
        accepted_case{"QualityWithMjpeg",
                      {"-o", "f", "-i", ip, "-f", "mjpeg", "-q", "90"},
                      settings_line(1, "f", 90, 640, 480, 3, ip, 0, 0),
                      "-q has no effect with -f 3: Motion-JPEG frames are sent as the camera "
                      "encoded them\n"},
        accepted_case{"QualityBeforeMjpeg",
                      {"-q", "50", "-o", "f", "-i", ip, "-f", "3"},
                      settings_line(1, "f", 50, 640, 480, 3, ip, 0, 0),
                      "-q has no effect with -f 3: Motion-JPEG frames are sent as the camera "
                      "encoded them\n"},
        // The pause after every fragment, a long option only.
        accepted_case{"FragmentPause",
                      {"-o", "f", "-i", ip, "--fragment-pause", "1000"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0, "/dev/video0", 1000)},
        accepted_case{"FragmentPauseZero",
                      {"-o", "f", "-i", ip, "--fragment-pause=0"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0, "/dev/video0", 0)},
        accepted_case{"FragmentPauseAbbreviatedAndMax",
                      {"-o", "f", "-i", ip, "--frag", "1000000"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0, "/dev/video0", 1000000)},
        accepted_case{"FragmentPauseLaterWins",
                      {"-o", "f", "-i", ip, "--fragment-pause", "5", "--fragment-pause", "300"},
                      settings_line(1, "f", 70, 640, 480, 0, ip, 0, 0, "/dev/video0", 300)}),
    [](const auto& info) { return std::string(info.param.name); });

// One command line that must end the program inside the parse stage. Stderr is described by its
// start and its end, because an option error comes first and the full usage text follows it. What
// lies between is not compared, which the ambiguous name needs: getopt lists the possible options
// there.
struct refused_case {
  const char* name;
  std::vector<std::string> args;
  // 0 for the rows that ask for help, 1 for the rest.
  int status;
  // Compared whole, unlike stderr. An empty string therefore also proves that no settings line was
  // printed.
  std::string out;
  std::string err_prefix;  // what stderr starts with
  std::string err_suffix;  // what stderr ends with
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<refused_case> {};

// Checks which stream each text goes to as well as the text itself. Help and a missing output name
// put the usage on stdout, while a bad option puts it on stderr behind the error message.
TEST_P(Refused, MessageStreamsAndStatus) {
  const auto& c = GetParam();
  const run_result r = run(kProbe, c.args);
  EXPECT_EQ(r.status(), c.status);
  EXPECT_EQ(r.out, c.out);
  // When stderr is shorter than the prefix, substr returns what there is, so the comparison fails
  // cleanly. The full stderr is added to the report because the cut piece alone rarely explains a
  // failure.
  EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.err;
  // This one must be fatal. If stderr were shorter than the suffix, the unsigned subtraction below
  // would wrap to a huge position and substr would throw.
  ASSERT_GE(r.err.size(), c.err_suffix.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - c.err_suffix.size()), c.err_suffix) << r.err;
}

// The usage text as the probe prints it, with its own path filled in. It is used as whole stdout
// in some rows and as the end of stderr in others.
const std::string usage = usage_text(kProbe);

// The tail shared by both messages about an unknown format. It brings the closing newline, so the
// strings built from it must not add another. The numbers are the same ones that the format rows
// of the accepted table expect for each name.
const std::string kFormatList =
    "(0 RGB565, 1 YUYV, 2 GREY, 3 MJPEG, 4 UYVY, 5 NV12, 6 YU12, 7 RGB24, 8 BGR24)\n";
const std::string kUnknownFormat9 = "Unknown input format 9 " + kFormatList;
const std::string kUnknownFormatMinus1 = "Unknown input format -1 " + kFormatList;

// A function, in spite of its constant-like name, because the message quotes the refused value.
// kBadPause("300us") begins with "Bad fragment pause '300us'", and an empty value leaves just the
// two quotes.
std::string kBadPause(const std::string& value) {
  return "Bad fragment pause '" + value + "': a whole number of microseconds from 0 to 1000000\n";
}

// Several rows are about order and limits. "-h --bogus" prints help with status 0 because options
// are handled from left to right, while "--bogus -h" fails at the first. "--re" fits --read as
// well as the --remote names, so it is ambiguous. A missing output name prints the usage too, a
// missing receiver only its message. The fragment pause is strict where the other numbers are
// lenient: "300us" is refused, and 1000001 is one above the largest pause that the accepted table
// takes.
INSTANTIATE_TEST_SUITE_P(
    ParseStage, Refused,
    ::testing::Values(refused_case{"NoOptions",
                                   {},
                                   1,
                                   usage,
                                   "You have to specify JPEG output filename!\n\n",
                                   "You have to specify JPEG output filename!\n\n"},
                      refused_case{"HelpGoesToStdout", {"-h"}, 0, usage, "", ""},
                      refused_case{
                          "HelpStopsAtItsPlace", {"-h", "--bogus", "-q"}, 0, usage, "", ""},
                      refused_case{"LongHelp", {"--help", "-o", "f"}, 0, usage, "", ""},
                      refused_case{"UnknownOptionBeforeHelp",
                                   {"--bogus", "-h"},
                                   1,
                                   "",
                                   kProbe + ": unrecognized option '--bogus'\n",
                                   usage},
                      refused_case{"UnknownShortOption",
                                   {"-x", "-o", "f"},
                                   1,
                                   "",
                                   kProbe + ": invalid option -- 'x'\n",
                                   usage},
                      refused_case{"OutputWithoutArgument",
                                   {"-o"},
                                   1,
                                   "",
                                   kProbe + ": option requires an argument -- 'o'\n",
                                   usage},
                      refused_case{"AmbiguousLongName",
                                   {"--re", "-o", "f"},
                                   1,
                                   "",
                                   kProbe + ": option '--re' is ambiguous;",
                                   usage},
                      refused_case{"ArgumentToFlag",
                                   {"--mmap=1", "-o", "f"},
                                   1,
                                   "",
                                   kProbe + ": option '--mmap' doesn't allow an argument\n",
                                   usage},
                      refused_case{"NoReceiver",
                                   {"-o", "f"},
                                   1,
                                   "",
                                   "You have to specify the receiver's IPv4 address (-i)!\n",
                                   "You have to specify the receiver's IPv4 address (-i)!\n"},
                      refused_case{"HostNameIsNoAddress",
                                   {"-o", "f", "-i", "camera.example"},
                                   1,
                                   "",
                                   "'camera.example' is not an IPv4 address\n",
                                   "'camera.example' is not an IPv4 address\n"},
                      refused_case{"EmptyAddress",
                                   {"-o", "f", "-i", ""},
                                   1,
                                   "",
                                   "'' is not an IPv4 address\n",
                                   "'' is not an IPv4 address\n"},
                      refused_case{"AddressOutOfRange",
                                   {"-o", "f", "-i", "256.1.1.1"},
                                   1,
                                   "",
                                   "'256.1.1.1' is not an IPv4 address\n",
                                   "'256.1.1.1' is not an IPv4 address\n"},
                      refused_case{"InputFormat9",
                                   {"-o", "f", "-i", ip, "-f", "9"},
                                   1,
                                   "",
                                   kUnknownFormat9,
                                   kUnknownFormat9},
                      refused_case{"InputFormatMinus1",
                                   {"-o", "f", "-i", ip, "-f", "-1"},
                                   1,
                                   "",
                                   kUnknownFormatMinus1,
                                   kUnknownFormatMinus1},
                      refused_case{"FragmentPauseNotANumber",
                                   {"-o", "f", "-i", ip, "--fragment-pause", "abc"},
                                   1,
                                   "",
                                   kBadPause("abc"),
                                   kBadPause("abc")},
                      refused_case{"FragmentPauseNegative",
                                   {"-o", "f", "-i", ip, "--fragment-pause=-1"},
                                   1,
                                   "",
                                   kBadPause("-1"),
                                   kBadPause("-1")},
                      refused_case{"FragmentPauseTrailingText",
                                   {"-o", "f", "-i", ip, "--fragment-pause", "300us"},
                                   1,
                                   "",
                                   kBadPause("300us"),
                                   kBadPause("300us")},
                      refused_case{"FragmentPauseEmpty",
                                   {"-o", "f", "-i", ip, "--fragment-pause="},
                                   1,
                                   "",
                                   kBadPause(""),
                                   kBadPause("")},
                      refused_case{"FragmentPauseOverASecond",
                                   {"-o", "f", "-i", ip, "--fragment-pause", "1000001"},
                                   1,
                                   "",
                                   kBadPause("1000001"),
                                   kBadPause("1000001")},
                      refused_case{"FragmentPauseWithoutArgument",
                                   {"-o", "f", "-i", ip, "--fragment-pause"},
                                   1,
                                   "",
                                   kProbe + ": option '--fragment-pause' requires an argument\n",
                                   usage}),
    [](const auto& info) { return std::string(info.param.name); });

// Repeats the help check on the real binary, whose path the build must supply as CAMCAST_BINARY.
// The rows above only show what the parse stage does inside the probe; this shows that camcast's
// own start-up reaches it and prints the same text with its own path.
TEST(Camcast, HelpPrintsTheUsageTextExactly) {
  const std::string program = CAMCAST_BINARY;
  const run_result r = run(program, {"-h"});
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, usage_text(program));
}

// The device path does not exist, so an attempt to use it could not succeed. Since stderr must
// hold the message about the output name and nothing else, the test shows that the command line is
// judged first.
TEST(Camcast, MissingOutputFileIsRefusedBeforeTheDeviceIsTouched) {
  const std::string program = CAMCAST_BINARY;
  const run_result r = run(program, {"-d", "/nonexistent/video9"});
  EXPECT_EQ(r.status(), 1);
  // Compared in full, so any further complaint, for instance about the device, would fail the
  // test.
  EXPECT_EQ(r.err, "You have to specify JPEG output filename!\n\n");
  EXPECT_EQ(r.out, usage_text(program));
}

}  // namespace
