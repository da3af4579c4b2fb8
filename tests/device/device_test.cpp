// Device access, format negotiation and buffer set-up against vcam (the test
// binary runs with LD_PRELOAD=libvcam.so). Each row is one vcam configuration:
// a death test's child opens and sets up the device and, on success, reports what
// the set-up left and releases it; the row gives the exact stderr, the exit
// status and the sequence of device requests from vcam's trace.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "capture/device.h"
#include "common/settings.h"
#include "setup_report.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_main.h"

// A driver fault vcam cannot play: answers changed on their way back from the
// device. Only the death tests' children set it.
struct driver_shim {
  // Read only after a successful VIDIOC_QUERYBUF. It replaces the length of each buffer alike, so
  // the code under test learns of a smaller buffer than vcam granted. MmapBufferShort sets 614399,
  // one byte below the 614400 of a 640x480 frame at 2 bytes a pixel, and MmapBufferExact sets
  // 614400 to show that the limit itself passes.
  uint32_t querybuf_length = 0;  // nonzero: QUERYBUF reports this length
  // Only the pitch changes; sizeimage stays as vcam answered it, so the two can disagree. A pitch
  // of 9000000 over 480 rows makes 4320000000 bytes, which modulo 2^32 is 25032704, the buffer
  // size that FrameBeyond32Bits expects in its message.
  uint32_t bytesperline = 0;     // nonzero: S_FMT reports this row pitch
  // Changes the code alone, leaving the pitch and size vcam chose for its own format. Rows that
  // need a matching layout set bytesperline as well, as Nv12PlanesFitTheBuffers does with 640.
  uint32_t pixelformat = 0;      // nonzero: S_FMT reports this pixel format
};

namespace {
// All zero until setUpDevice copies a row's fault into it, so by default ioctl below passes
// answers through unchanged. It is a global because ioctl has a fixed C signature and no other way
// to receive the row.
driver_shim shim;
}

// Defined in the test binary itself, this takes the place of the library's ioctl for the device
// code linked in. A request goes from the device code to here, then to the next ioctl in the
// search order, and the answer may be altered on its way back. C linkage is needed for the symbol
// to carry the plain name ioctl.
extern "C" int ioctl(int fd, unsigned long request, ...) {
  // The variadic part is read as one pointer, which is what the V4L2 requests made here pass. It
  // has to be taken out and handed on explicitly, since C++ cannot forward an unnamed argument
  // list to another variadic function.
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  using ioctl_fn = int (*)(int, unsigned long, ...);
  // RTLD_NEXT looks past the object that holds this code, so it finds the preloaded library's
  // ioctl; calling ioctl by name would recurse into this function. The lookup is done once, on the
  // first request, and kept in a static.
  static const auto next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
  // The request goes through unmodified before anything is altered, so the shim changes answers
  // and never what the device was asked. That is why MjpegAsJpegCode can expect MJPG in its trace
  // line while the device code is told JPEG.
  const int r = next(fd, request, argument);
  // The check on r keeps a refused request as it came: the argument is not touched, and the error
  // stays the one vcam gave. The request code is compared before the cast, as the argument points
  // to a v4l2_buffer only for this request.
  if (r == 0 && request == VIDIOC_QUERYBUF && shim.querybuf_length != 0)
    static_cast<v4l2_buffer*>(argument)->length = shim.querybuf_length;
  // This and the next condition are independent, so one row can change the pitch and the pixel
  // format of the same answer. Zero means leave alone, so a pitch of zero cannot be played from
  // here; the rows that need one use VCAM_ZERO_LAYOUT instead.
  if (r == 0 && request == VIDIOC_S_FMT && shim.bytesperline != 0)
    static_cast<v4l2_format*>(argument)->fmt.pix.bytesperline = shim.bytesperline;
  // Applied to every successful S_FMT, whatever format was asked for. A substituted code can
  // therefore either end the set-up, as in JpegCodeSubstituted, or be accepted, as in
  // MjpegAsJpegCode, depending on the row's input format.
  if (r == 0 && request == VIDIOC_S_FMT && shim.pixelformat != 0)
    static_cast<v4l2_format*>(argument)->fmt.pix.pixelformat = shim.pixelformat;
  // Nothing after the forwarded call sets errno, so a failing request reaches the caller with the
  // error number its message is expected to print.
  return r;
}

namespace {

// qemu-user answers every request it cannot translate, V4L2's among them, with
// ENOSYS itself rather than passing it to the kernel.
#ifdef CAMCAST_TEST_EMULATED
constexpr const char* kDevNullQuerycap = "VIDIOC_QUERYCAP error 38, Function not implemented\n";
#else
// Used by the DevNull row, whose path is not the one given in VCAM_PATH: the request reaches the
// real null device, which knows no such ioctl and answers ENOTTY, 25. The row expects an empty
// trace for the same reason.
constexpr const char* kDevNullQuerycap =
    "VIDIOC_QUERYCAP error 25, Inappropriate ioctl for device\n";
#endif

// One row of the table: what to set up, and what must come out. The defaults describe a plain
// 640x480 RGB565 run with memory mapping that succeeds, so a row names only what differs. Rows use
// designated initialisers, which C++ requires in declaration order; moving a field here means
// reordering the rows that name it.
struct device_case {
  const char* name;
  const char* env = "";          // VCAM_* settings, space separated
  const char* device = "{dev}";  // {dev}: the vcam path; {dir}, {file}, {link}, {missing}
  io_method io = IO_MMAP;
  int32_t input_format = INPUT_RGB565;
  int32_t width = 640;
  int32_t height = 480;
  driver_shim fault{};
  int status = 0;
  const char* stderr_text = "";            // {dev} stands for the device path given
  const char* requests = nullptr;          // request names in the trace, in order
  std::vector<const char*> trace_lines{};  // whole trace lines that must appear
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of device_case. Without it a failure would show the row as raw bytes.
void PrintTo(const device_case& c, std::ostream* os) { *os << c.name; }

// Works on its own copy of the text and returns it, so expand can chain calls. The pattern must
// not be empty: an empty one matches at every position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again. With "a{dev}b" and "/t/video0", the match is at 1, nine characters go in, and
  // the search goes on at 10, at the "b".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Two processes use this fixture for each row. The test process makes the folder and works out the
// expected text; the death test's run fills in the environment, the shim and the settings, drives
// the device and ends. The trace file in the shared folder is how the requests get back to the
// test process, which reads it once the other has exited.
class DeviceSetup : public testing::TestWithParam<device_case> {
 protected:
  // Runs in both processes, since the death test's run starts the same test again. Both must
  // arrive at the same paths, while only the test process may create what lies under them.
  void SetUp() override {
    // The death test's run sets the device up in this test's folder, whose
    // paths the expected messages hold, and leaves its trace there.
    dir_ = support::sharedWithDeathTests("device_test_dir", folder_.path);
    // Nothing here creates this path. It is handed to vcam through VCAM_PATH in setUpDevice, and
    // stands for {dev} in the rows.
    vcam_path_ = dir_ + "/video0";
    trace_ = dir_ + "/trace";
    // Going on would call symlink for a link that exists, which fails with EEXIST, and the
    // assertion would stop the run before it reached the device.
    if (support::inDeathTestRun()) return;  // the folder is made already
    // Gives the RegularFile row a path that exists but is no device. The temporary stream is
    // closed at the end of the statement, so the file is complete before the test body runs.
    std::ofstream(dir_ + "/file") << "not a device\n";
    // An assertion rather than an expectation: a fatal failure in SetUp keeps the test body from
    // running without the link that SymlinkToDevice opens.
    ASSERT_EQ(symlink(vcam_path_.c_str(), (dir_ + "/link").c_str()), 0);
  }

  // Applied to the device path and to the expected message alike, so both carry the same folder
  // name, which is not known when the table is written. Text without a placeholder, such as
  // "/dev/null", comes back unchanged.
  std::string expand(const std::string& text) const {
    std::string out = replaceAll(text, "{dev}", vcam_path_);
    // {dir} becomes the folder itself, the others a name inside it: "{file}" turns into dir_ +
    // "/file". {missing} works the same way, and works as a missing path only because SetUp
    // creates nothing of that name.
    for (const char* name : {"dir", "file", "link", "missing"})
      out = replaceAll(out, std::string("{") + name + "}",
                       std::string(name) == "dir" ? dir_ : dir_ + "/" + name);
    return out;
  }

  // Runs in the death test's run of this binary: only it touches vcam and the globals.
  [[noreturn]] void setUpDevice(const device_case& c, const std::string& device) const {
    // The environment is filled before the first device call, so that vcam has the row's
    // configuration from the open onwards. The last argument makes setenv replace a value
    // inherited from the shell that started the tests.
    setenv("VCAM_PATH", vcam_path_.c_str(), 1);
    setenv("VCAM_TRACE", trace_.c_str(), 1);
    std::istringstream settings_in(c.env);
    // Splits at white space, so one string can hold several settings: "VCAM_FORMATS=NV12
    // VCAM_PAD=64" gives two rounds. A value can hold commas and colons but no space. An empty
    // string gives no round at all.
    for (std::string kv; settings_in >> kv;) {
      // Splits at the first '='. "VCAM_FAIL=VIDIOC_QUERYBUF:EIO@2" has it at 9, giving the name
      // VCAM_FAIL and the rest as its value, which makes the second QUERYBUF fail.
      // "VCAM_DEVICE_CAPS=" sets the variable to an empty value, which is not the same as leaving
      // it unset.
      const size_t eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    // Must come before deviceInit, whose S_FMT and QUERYBUF answers it alters.
    shim = c.fault;
    // The string belongs to the test body, and this function ends the process without returning,
    // so the characters stay valid for as long as the device code can use them.
    settings.deviceName = device.c_str();
    settings.io = c.io;
    settings.input_format = c.input_format;
    settings.width = c.width;
    settings.height = c.height;

    // A failure in any of the four device calls is expected to print its message and end the
    // process with status 1, so the lines after it run only on success. For such rows the trace
    // stops at the refused request, with no munmap or close behind it.
    deviceOpen();
    deviceInit();
    // Printed before the release, while the buffers still exist to be described. Rows whose
    // release fails, such as MunmapFails, therefore expect this line first and the error after it.
    std::fputs(setupReport().c_str(), stderr);
    deviceUninit();
    deviceClose();
    // Shows that the release reset the shared capture state and did not merely return. The test
    // body adds the same line, with -1, null and 0, to the expected text of each row with status
    // 0.
    std::fprintf(stderr, "released fd=%d buffers=%s n_buffers=%u\n", capture.fd,
                 capture.buffers == nullptr ? "null" : "set", capture.n_buffers);
    // Ends at once, without exit handlers or static destructors that could add to stderr or touch
    // the device again. Nothing is lost by it, as stderr is unbuffered.
    _exit(0);
  }

  // Meaningful only after EXPECT_EXIT has returned, when the process that writes the trace has
  // ended.
  std::vector<std::string> traceLines() const { return support::readLines(trace_); }

  // A member, so that the folder belongs to the fixture for the whole test, including the reading
  // of the trace after the death test. Paths are built from dir_ and not from this, because dir_
  // is the one both processes agree on.
  support::temp_dir folder_{"camcast-device"};
  std::string dir_;
  std::string vcam_path_, trace_;
};

// Checks one row in three steps of growing detail: the exit status with the whole of stderr, then
// the order of requests, then chosen trace lines with their arguments. The steps do not stop each
// other, so one run reports every mismatch.
TEST_P(DeviceSetup, MessagesStatusAndRequests) {
  const device_case& c = GetParam();
  const std::string device = expand(c.device);
  std::string expected = expand(c.stderr_text);
  // Only a run that got through the release prints this line, so it is tied to the status here
  // instead of being repeated in every successful row.
  if (c.status == 0) expected += "released fd=-1 buffers=null n_buffers=0\n";
  // StrEq compares the whole output, so an extra warning fails the row just as a missing message
  // does. ExitedWithCode accepts a normal exit only; a crash by signal does not pass for status 1.
  EXPECT_EXIT(setUpDevice(c, device), testing::ExitedWithCode(c.status), testing::StrEq(expected));

  const std::vector<std::string> lines = traceLines();
  // A null pointer skips the check, while an empty string is a real expectation: no request may
  // have reached vcam, as when the path is refused before it is opened.
  if (c.requests != nullptr) {
    std::string names;
    for (const std::string& line : lines) {
      // Keeps the first word, the request's name. In a line without a space, find gives npos and
      // substr keeps the whole line.
      std::string name = line.substr(0, line.find(' '));
      // rfind with position 0 can match only at the start, so this is a test for the prefix; 7 is
      // its length. "VIDIOC_S_CROP type=1 ..." ends up as S_CROP, while open, mmap and close stay
      // as they are.
      if (name.rfind("VIDIOC_", 0) == 0) name.erase(0, 7);
      names += (names.empty() ? "" : " ") + name;
    }
    // One comparison covers order, repeats and the absence of further requests, and a failure
    // shows both sequences in full.
    EXPECT_EQ(names, c.requests);
  }
  // Each wanted line must equal some whole trace line, at any place and in any order. The
  // conversion to std::string makes this a comparison of text.
  for (const char* want : c.trace_lines) EXPECT_THAT(lines, testing::Contains(std::string(want)));
}

// The request sequences of a plain set-up and release, per i/o method.
constexpr const char* kReadRun = "open QUERYCAP CROPCAP S_CROP S_FMT close";
// The two pairs of QUERYBUF and mmap stand for the two buffers granted by default, with one munmap
// for each. Rows that grant another number, or where CROPCAP fails and S_CROP is left out, spell
// out their own sequence.
constexpr const char* kMmapRun =
    "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS QUERYBUF mmap QUERYBUF mmap munmap munmap close";
// No QUERYBUF, mmap or munmap: the process supplies the memory itself, so the driver is only asked
// to accept user pointers.
constexpr const char* kUserptrRun = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS close";

// The expected sizes follow from the layout. RGB565 has 640 * 2 = 1280 bytes a row, and 480 rows
// make 614400; VCAM_PAD=64 gives 1344 and 645120. Padded 4:2:0 adds half the luma plane: 704 * 480
// * 3 / 2 = 506880. With user pointers the size is rounded up to whole pages, so those lengths
// assume pages of 4096 bytes. A new row needs a name of its own, as it becomes part of the test's
// name.
const device_case kCases[] = {
    // Opening the node.
    {.name = "MissingPath",
     .device = "{missing}",
     .status = 1,
     .stderr_text = "Cannot identify '{missing}': 2, No such file or directory\n",
     .requests = ""},
    {.name = "RegularFile",
     .device = "{file}",
     .status = 1,
     .stderr_text = "{file} is no device\n",
     .requests = ""},
    {.name = "Directory",
     .device = "{dir}",
     .status = 1,
     .stderr_text = "{dir} is no device\n",
     .requests = ""},
    {.name = "OpenRefused",
     .env = "VCAM_FAIL=open:EACCES",
     .status = 1,
     .stderr_text = "Cannot open '{dev}': 13, Permission denied\n",
     .requests = "open",
     .trace_lines = {"open flags=O_RDWR|O_NONBLOCK -> EACCES"}},
    {.name = "SymlinkToDevice",
     .device = "{link}",
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=2 lengths=614400,614400 "
                    "aligned=1\n",
     .requests = kMmapRun,
     .trace_lines = {"open flags=O_RDWR|O_NONBLOCK -> 0"}},
    // A real character device that is no V4L2 device.
    {.name = "DevNull",
     .device = "/dev/null",
     .status = 1,
     .stderr_text = kDevNullQuerycap,
     .requests = ""},

    // Capabilities.
    {.name = "QuerycapEinval",
     .env = "VCAM_FAIL=VIDIOC_QUERYCAP:EINVAL",
     .status = 1,
     .stderr_text = "{dev} is no V4L2 device\n",
     .requests = "open QUERYCAP"},
    {.name = "QuerycapEnotty",
     .env = "VCAM_FAIL=VIDIOC_QUERYCAP:ENOTTY",
     .status = 1,
     .stderr_text = "VIDIOC_QUERYCAP error 25, Inappropriate ioctl for device\n",
     .requests = "open QUERYCAP"},
    {.name = "NoCapture",
     .env = "VCAM_CAPS=readwrite,streaming",
     .status = 1,
     .stderr_text = "{dev} is no video capture device\n",
     .requests = "open QUERYCAP"},
    {.name = "NoReadIo",
     .env = "VCAM_CAPS=capture,streaming",
     .io = IO_READ,
     .status = 1,
     .stderr_text = "{dev} does not support read i/o\n",
     .requests = "open QUERYCAP"},
    {.name = "NoStreamingMmap",
     .env = "VCAM_CAPS=capture,readwrite",
     .io = IO_MMAP,
     .status = 1,
     .stderr_text = "{dev} does not support streaming i/o\n",
     .requests = "open QUERYCAP"},
    {.name = "NoStreamingUserptr",
     .env = "VCAM_CAPS=capture,readwrite",
     .io = IO_USERPTR,
     .status = 1,
     .stderr_text = "{dev} does not support streaming i/o\n",
     .requests = "open QUERYCAP"},
    // Only the capabilities word counts, never device_caps.
    {.name = "DeviceCapsIgnored",
     .env = "VCAM_DEVICE_CAPS=",
     .io = IO_READ,
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=0 lengths=614400\n",
     .requests = kReadRun},

    // Crop reset: to the default rectangle, and any failure passes silently.
    {.name = "CropResetToDefrect",
     .env = "VCAM_CROP=800x600",
     .io = IO_READ,
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=0 lengths=614400\n",
     .requests = kReadRun,
     .trace_lines = {"VIDIOC_CROPCAP type=1 -> 0",
                     "VIDIOC_S_CROP type=1 left=0 top=0 width=800 height=600 -> 0"}},
    {.name = "CropcapEnodata",
     .env = "VCAM_FAIL=VIDIOC_CROPCAP:ENODATA",
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=2 lengths=614400,614400 "
                    "aligned=1\n",
     .requests = "open QUERYCAP CROPCAP S_FMT REQBUFS QUERYBUF mmap QUERYBUF mmap munmap munmap "
                 "close"},
    {.name = "CropcapEinval",
     .env = "VCAM_FAIL=VIDIOC_CROPCAP:EINVAL",
     .io = IO_READ,
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=0 lengths=614400\n",
     .requests = "open QUERYCAP CROPCAP S_FMT close"},
    {.name = "ScropRefused",
     .env = "VCAM_FAIL=VIDIOC_S_CROP:EINVAL",
     .io = IO_USERPTR,
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=4 "
                    "lengths=614400,614400,614400,614400 aligned=1\n",
     .requests = kUserptrRun,
     .trace_lines = {"VIDIOC_S_CROP type=1 left=0 top=0 width=640 height=480 -> EINVAL"}},

    // Format request and the granted size.
    {.name = "FormatRequestFields",
     .io = IO_READ,
     .input_format = INPUT_YUYV,
     .width = 352,
     .height = 288,
     .stderr_text = "width=352 height=288 bytesperline=704 n_buffers=0 lengths=202752\n",
     .requests = kReadRun,
     .trace_lines = {"VIDIOC_S_FMT type=1 width=352 height=288 pixelformat=YUYV field=4 -> 0"}},
    {.name = "SfmtEbusy",
     .env = "VCAM_FAIL=VIDIOC_S_FMT:EBUSY",
     .status = 1,
     .stderr_text = "VIDIOC_S_FMT error 16, Device or resource busy\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT"},
    {.name = "SfmtEinval",
     .env = "VCAM_FAIL=VIDIOC_S_FMT:EINVAL",
     .status = 1,
     .stderr_text = "VIDIOC_S_FMT error 22, Invalid argument\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT"},
    {.name = "SmallerSizeGranted",
     .env = "VCAM_SIZE=320x240",
     .stderr_text = "width=320 height=240 bytesperline=640 n_buffers=2 lengths=153600,153600 "
                    "aligned=1\n",
     .requests = kMmapRun,
     .trace_lines = {"VIDIOC_S_FMT type=1 width=640 height=480 pixelformat=RGBP field=4 -> 0"}},
    // No format asked for: the driver's choice stands, without a word.
    {.name = "UnknownInputFormat",
     .io = IO_READ,
     .input_format = INPUT_FORMAT_COUNT,
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=0 lengths=614400\n",
     .requests = kReadRun,
     .trace_lines = {"VIDIOC_S_FMT type=1 width=640 height=480 pixelformat=0x00000000 field=4 "
                     "-> 0"}},

    // A substituted pixel format ends the run, with the -f value that takes
    // what the driver offers, where there is one.
    {.name = "FormatSubstituted",
     .env = "VCAM_FORMATS=YUYV",
     .status = 1,
     .stderr_text = "{dev} does not support pixel format RGBP (the driver offers YUYV: use -f 1)\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT"},
    {.name = "GreySubstituted",
     .env = "VCAM_FORMATS=RGBP,YUYV",
     .io = IO_READ,
     .input_format = INPUT_GREY,
     .status = 1,
     .stderr_text = "{dev} does not support pixel format GREY (the driver offers RGBP: use -f 0)\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT"},
    {.name = "JpegCodeSubstituted",
     .fault = {.pixelformat = V4L2_PIX_FMT_JPEG},
     .status = 1,
     .stderr_text = "{dev} does not support pixel format RGBP (the driver offers JPEG: use -f 3)\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT"},
    {.name = "Nv12Substituted",
     .input_format = INPUT_YUYV,
     .fault = {.pixelformat = V4L2_PIX_FMT_NV12},
     .status = 1,
     .stderr_text = "{dev} does not support pixel format YUYV (the driver offers NV12: use -f 5)\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT"},
    // No -f value takes H.264: the message names it and no value.
    {.name = "UntakenFormatOffered",
     .input_format = INPUT_MJPEG,
     .fault = {.pixelformat = V4L2_PIX_FMT_H264},
     .status = 1,
     .stderr_text = "{dev} does not support pixel format MJPG (the driver offers H264)\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT"},
    // 'JPEG' is what some drivers call Motion-JPEG: taken for -f 3.
    {.name = "MjpegAsJpegCode",
     .io = IO_READ,
     .input_format = INPUT_MJPEG,
     .fault = {.pixelformat = V4L2_PIX_FMT_JPEG},
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=0 lengths=614400\n",
     .requests = kReadRun,
     .trace_lines = {"VIDIOC_S_FMT type=1 width=640 height=480 pixelformat=MJPG field=4 -> 0"}},
    // The chroma planes count in the frame that every buffer must hold.
    {.name = "Nv12PlanesFitTheBuffers",
     .input_format = INPUT_NV12,
     .fault = {.bytesperline = 640, .pixelformat = V4L2_PIX_FMT_NV12},
     .stderr_text = "width=640 height=480 bytesperline=640 n_buffers=2 lengths=614400,614400 "
                    "aligned=1\n",
     .requests = kMmapRun},
    {.name = "Yu12PlanesBeyondTheBuffers",
     .input_format = INPUT_YU12,
     .fault = {.querybuf_length = 460799, .bytesperline = 640, .pixelformat = V4L2_PIX_FMT_YUV420},
     .status = 1,
     .stderr_text = "{dev}: frame buffer 0 holds 460799 bytes, less than one 640x480 frame of "
                    "460800 bytes\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS QUERYBUF mmap QUERYBUF mmap"},
    // vcam's padded 4:2:0 layouts, as drivers size them: the chroma rows
    // follow the luma plane, NV12's as long as its rows, YU12's half as long.
    // Every buffer holds exactly one frame; one byte less is refused.
    {.name = "Nv12PaddedVcamLayout",
     .env = "VCAM_FORMATS=NV12 VCAM_PAD=64",
     .input_format = INPUT_NV12,
     .stderr_text = "width=640 height=480 bytesperline=704 n_buffers=2 lengths=506880,506880 "
                    "aligned=1\n",
     .requests = kMmapRun},
    // User pointers: sized by the 2-bytes-a-pixel bound, as for every format.
    {.name = "Yu12PaddedVcamLayoutUserptr",
     .env = "VCAM_FORMATS=YU12 VCAM_PAD=64",
     .io = IO_USERPTR,
     .input_format = INPUT_YU12,
     .stderr_text = "width=640 height=480 bytesperline=704 n_buffers=4 "
                    "lengths=614400,614400,614400,614400 aligned=1\n",
     .requests = kUserptrRun},
    {.name = "Yu12PaddedBufferOneByteShort",
     .env = "VCAM_FORMATS=YU12 VCAM_PAD=64",
     .input_format = INPUT_YU12,
     .fault = {.querybuf_length = 506879},
     .status = 1,
     .stderr_text = "{dev}: frame buffer 0 holds 506879 bytes, less than one 640x480 frame of "
                    "506880 bytes\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS QUERYBUF mmap QUERYBUF mmap"},
    {.name = "Rgb24PaddedVcamLayoutRead",
     .env = "VCAM_FORMATS=RGB3 VCAM_PAD=64",
     .io = IO_READ,
     .input_format = INPUT_RGB24,
     .stderr_text = "width=640 height=480 bytesperline=1984 n_buffers=0 lengths=952320\n",
     .requests = kReadRun},
    // Motion-JPEG has no rows: the driver's sizeimage bounds a frame.
    {.name = "MjpegVcamRead",
     .env = "VCAM_FORMATS=MJPG",
     .io = IO_READ,
     .input_format = INPUT_MJPEG,
     .stderr_text = "width=640 height=480 bytesperline=0 n_buffers=0 lengths=614400\n",
     .requests = kReadRun,
     .trace_lines = {"VIDIOC_S_FMT type=1 width=640 height=480 pixelformat=MJPG field=4 -> 0"}},
    // 3 bytes a pixel: a driver that gives no layout still gets whole-frame buffers.
    {.name = "Rgb24ZeroLayoutRead",
     .env = "VCAM_ZERO_LAYOUT=1",
     .io = IO_READ,
     .input_format = INPUT_RGB24,
     .fault = {.pixelformat = V4L2_PIX_FMT_RGB24},
     .stderr_text = "width=640 height=480 bytesperline=0 n_buffers=0 lengths=921600\n",
     .requests = kReadRun},
    {.name = "Bgr24PitchShorterThanRow",
     .io = IO_READ,
     .input_format = INPUT_BGR24,
     .fault = {.bytesperline = 1280, .pixelformat = V4L2_PIX_FMT_BGR24},
     .status = 1,
     .stderr_text = "{dev} reports rows of 1280 bytes, less than the 1920 bytes of a 640 pixel "
                    "row\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT"},
    {.name = "FormatOfferedLater",
     .env = "VCAM_FORMATS=RGBP,YUYV,GREY",
     .io = IO_READ,
     .input_format = INPUT_GREY,
     .stderr_text = "width=640 height=480 bytesperline=640 n_buffers=0 lengths=614400\n",
     .requests = kReadRun},

    // Layout: the lower bounds size the buffers, the driver's pitch is kept.
    {.name = "ZeroLayoutRead",
     .env = "VCAM_ZERO_LAYOUT=1",
     .io = IO_READ,
     .stderr_text = "width=640 height=480 bytesperline=0 n_buffers=0 lengths=614400\n",
     .requests = kReadRun},
    {.name = "ZeroLayoutUserptr",
     .env = "VCAM_ZERO_LAYOUT=1",
     .io = IO_USERPTR,
     .stderr_text = "width=640 height=480 bytesperline=0 n_buffers=4 "
                    "lengths=614400,614400,614400,614400 aligned=1\n",
     .requests = kUserptrRun},
    {.name = "ZeroLayoutGreyRead",
     .env = "VCAM_ZERO_LAYOUT=1 VCAM_SIZE=320x240",
     .io = IO_READ,
     .input_format = INPUT_GREY,
     .stderr_text = "width=320 height=240 bytesperline=0 n_buffers=0 lengths=153600\n",
     .requests = kReadRun},
    {.name = "GreyBoundRead",
     .io = IO_READ,
     .input_format = INPUT_GREY,
     .stderr_text = "width=640 height=480 bytesperline=640 n_buffers=0 lengths=614400\n",
     .requests = kReadRun},
    {.name = "GreyMmapDriverSized",
     .io = IO_MMAP,
     .input_format = INPUT_GREY,
     .stderr_text = "width=640 height=480 bytesperline=640 n_buffers=2 lengths=307200,307200 "
                    "aligned=1\n",
     .requests = kMmapRun},
    {.name = "PaddedRowsMmap",
     .env = "VCAM_PAD=64",
     .stderr_text = "width=640 height=480 bytesperline=1344 n_buffers=2 lengths=645120,645120 "
                    "aligned=1\n",
     .requests = kMmapRun},
    {.name = "PaddedRowsRead",
     .env = "VCAM_PAD=64",
     .io = IO_READ,
     .input_format = INPUT_YUYV,
     .stderr_text = "width=640 height=480 bytesperline=1344 n_buffers=0 lengths=645120\n",
     .requests = kReadRun},
    // A padded GREY row below the 2-byte bound: buffers sized by the bound,
    // frames walked at the driver's pitch.
    {.name = "PaddedGreyUserptr",
     .env = "VCAM_PAD=64",
     .io = IO_USERPTR,
     .input_format = INPUT_GREY,
     .stderr_text = "width=640 height=480 bytesperline=704 n_buffers=4 "
                    "lengths=614400,614400,614400,614400 aligned=1\n",
     .requests = kUserptrRun},

    // Every buffer must hold a whole frame.
    {.name = "MmapBufferShort",
     .fault = {.querybuf_length = 614399},
     .status = 1,
     .stderr_text = "{dev}: frame buffer 0 holds 614399 bytes, less than one 640x480 frame of "
                    "614400 bytes\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS QUERYBUF mmap QUERYBUF mmap"},
    {.name = "MmapBufferShortOfPadding",
     .env = "VCAM_PAD=16",
     .fault = {.querybuf_length = 614400},
     .status = 1,
     .stderr_text = "{dev}: frame buffer 0 holds 614400 bytes, less than one 640x480 frame of "
                    "622080 bytes\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS QUERYBUF mmap QUERYBUF mmap"},
    {.name = "MmapBufferExact",
     .fault = {.querybuf_length = 614400},
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=2 lengths=614400,614400 "
                    "aligned=1\n",
     .requests = kMmapRun},
    {.name = "PitchShorterThanRow",
     .io = IO_READ,
     .fault = {.bytesperline = 1000},
     .status = 1,
     .stderr_text = "{dev} reports rows of 1000 bytes, less than the 1280 bytes of a 640 pixel "
                    "row\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT"},
    // A pitch times height beyond 32 bits wraps the buffer size: caught.
    {.name = "FrameBeyond32Bits",
     .io = IO_READ,
     .fault = {.bytesperline = 9000000},
     .status = 1,
     .stderr_text = "{dev}: frame buffer 0 holds 25032704 bytes, less than one 640x480 frame of "
                    "4320000000 bytes\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT"},

    // Memory-mapped buffers.
    {.name = "MmapRequest",
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=2 lengths=614400,614400 "
                    "aligned=1\n",
     .requests = kMmapRun,
     .trace_lines = {"VIDIOC_REQBUFS type=1 memory=1 count=2 -> 0",
                     "VIDIOC_QUERYBUF type=1 memory=1 index=0 -> 0",
                     "VIDIOC_QUERYBUF type=1 memory=1 index=1 -> 0",
                     "mmap length=614400 offset=0 -> 0", "mmap length=614400 offset=614400 -> 0",
                     "munmap length=614400 offset=0 -> 0",
                     "munmap length=614400 offset=614400 -> 0"}},
    {.name = "MmapOneGranted",
     .env = "VCAM_MMAP_COUNT=1",
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=1 lengths=614400 "
                    "aligned=1\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS QUERYBUF mmap munmap close"},
    {.name = "MmapThreeGranted",
     .env = "VCAM_MMAP_COUNT=3",
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=3 "
                    "lengths=614400,614400,614400 aligned=1\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS QUERYBUF mmap QUERYBUF mmap "
                 "QUERYBUF mmap munmap munmap munmap close",
     .trace_lines = {"VIDIOC_QUERYBUF type=1 memory=1 index=2 -> 0"}},
    {.name = "MmapNoneGranted",
     .env = "VCAM_MMAP_COUNT=0",
     .status = 1,
     .stderr_text = "Insufficient buffer memory on {dev}\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS"},
    {.name = "MmapReqbufsEinval",
     .env = "VCAM_FAIL=VIDIOC_REQBUFS:EINVAL",
     .status = 1,
     .stderr_text = "{dev} does not support memory mapping\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS"},
    {.name = "MmapReqbufsEnomem",
     .env = "VCAM_FAIL=VIDIOC_REQBUFS:ENOMEM",
     .status = 1,
     .stderr_text = "VIDIOC_REQBUFS error 12, Cannot allocate memory\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS"},
    {.name = "QuerybufFails",
     .env = "VCAM_FAIL=VIDIOC_QUERYBUF:EIO@2",
     .status = 1,
     .stderr_text = "VIDIOC_QUERYBUF error 5, Input/output error\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS QUERYBUF mmap QUERYBUF"},
    {.name = "MmapFails",
     .env = "VCAM_FAIL=mmap:ENOMEM",
     .status = 1,
     .stderr_text = "mmap error 12, Cannot allocate memory\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS QUERYBUF mmap"},

    // User-pointer buffers: always 4, of whole pages.
    {.name = "UserptrRequest",
     .io = IO_USERPTR,
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=4 "
                    "lengths=614400,614400,614400,614400 aligned=1\n",
     .requests = kUserptrRun,
     .trace_lines = {"VIDIOC_REQBUFS type=1 memory=2 count=4 -> 0"}},
    {.name = "UserptrTwoGranted",
     .env = "VCAM_USERPTR_COUNT=2",
     .io = IO_USERPTR,
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=4 "
                    "lengths=614400,614400,614400,614400 aligned=1\n",
     .requests = kUserptrRun},
    {.name = "UserptrSixGranted",
     .env = "VCAM_USERPTR_COUNT=6",
     .io = IO_USERPTR,
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=4 "
                    "lengths=614400,614400,614400,614400 aligned=1\n",
     .requests = kUserptrRun},
    // 153600 bytes are 37.5 pages of 4096: rounded up to 38.
    {.name = "UserptrRoundedUp",
     .env = "VCAM_SIZE=320x240",
     .io = IO_USERPTR,
     .stderr_text = "width=320 height=240 bytesperline=640 n_buffers=4 "
                    "lengths=155648,155648,155648,155648 aligned=1\n",
     .requests = kUserptrRun},
    // 1x1 GREY: 2 bytes by the lower bounds, one page.
    {.name = "UserptrOnePage",
     .env = "VCAM_MIN_SIZE=1x1 VCAM_SIZE=1x1",
     .io = IO_USERPTR,
     .input_format = INPUT_GREY,
     .width = 1,
     .height = 1,
     .stderr_text = "width=1 height=1 bytesperline=1 n_buffers=4 lengths=4096,4096,4096,4096 "
                    "aligned=1\n",
     .requests = kUserptrRun},
    {.name = "UserptrReqbufsEinval",
     .env = "VCAM_FAIL=VIDIOC_REQBUFS:EINVAL",
     .io = IO_USERPTR,
     .status = 1,
     .stderr_text = "{dev} does not support user pointer i/o\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS"},
    {.name = "UserptrReqbufsEio",
     .env = "VCAM_FAIL=VIDIOC_REQBUFS:EIO",
     .io = IO_USERPTR,
     .status = 1,
     .stderr_text = "VIDIOC_REQBUFS error 5, Input/output error\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS"},

    // Release.
    {.name = "MunmapFails",
     .env = "VCAM_MMAP_COUNT=3 VCAM_FAIL=munmap:EINVAL@2",
     .status = 1,
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=3 "
                    "lengths=614400,614400,614400 aligned=1\nmunmap error 22, Invalid argument\n",
     .requests = "open QUERYCAP CROPCAP S_CROP S_FMT REQBUFS QUERYBUF mmap QUERYBUF mmap "
                 "QUERYBUF mmap munmap munmap"},
    {.name = "CloseFails",
     .env = "VCAM_FAIL=close:EIO",
     .io = IO_READ,
     .status = 1,
     .stderr_text = "width=640 height=480 bytesperline=1280 n_buffers=0 lengths=614400\n"
                    "close error 5, Input/output error\n",
     .requests = kReadRun},
};

// Makes one test of each row, so a row can be run or fail alone, and each gets a fixture and
// folder of its own.
INSTANTIATE_TEST_SUITE_P(Vcam, DeviceSetup, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<device_case>& info) {
                           // Replaces the default numbering, so a test is called
                           // Vcam/DeviceSetup.MessagesStatusAndRequests/MissingPath and keeps that
                           // name when rows are inserted. GoogleTest requires these names to be
                           // unique, not empty and made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
