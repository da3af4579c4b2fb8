// vcam against the kernel's own vivid driver, in one boot of the vivid VM:
// v4l2-compliance counts the same tests on both and vcam passes at least as
// many as vivid; and vivid captures a frame per pixel format, which vcam's
// frame of the same format (each raw format vcam produces) must equal byte
// for byte outside vcam's frame counter field.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "compliance.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using support::readFile;
using support::run_result;
using support::runProgram;

bool on_path(const char* tool) { return !support::findOnPath(tool).empty(); }

struct format_case {
  const char* fourcc;
  unsigned bytes_per_pixel;  // of the first plane
  unsigned chroma;           // 4:2:0: bytes of chroma per 2x2 pixels after the Y plane
};
const format_case formats[] = {{"RGBP", 2, 0}, {"YUYV", 2, 0}, {"GREY", 1, 0}, {"UYVY", 2, 0},
                               {"NV12", 1, 2}, {"YU12", 1, 2}, {"RGB3", 3, 0}, {"BGR3", 3, 0}};

// Whether byte i of a 640x480 frame lies in the counter field (rows 0 to 7,
// columns 0 to 31), in the first plane or among the chroma samples of those
// pixels.
bool in_counter(const format_case& f, size_t i) {
  const size_t pitch = 640 * f.bytes_per_pixel, plane = pitch * 480;
  if (i < plane) return i / pitch < 8 && i % pitch / f.bytes_per_pixel < 32;
  const size_t c = i - plane;
  if (std::string(f.fourcc) == "NV12") return c / 640 < 4 && c % 640 < 32;
  const size_t quarter = 320 * 240;  // YU12: Cb, then Cr
  return c % quarter / 320 < 4 && c % quarter % 320 < 16;
}

TEST(VcamAgainstVivid, FramesEqualOutsideTheCounterField) {
  const char* vm = std::getenv("VIVID_VM_DIR");
  ASSERT_NE(vm, nullptr) << "VIVID_VM_DIR is not set";
  if (!std::filesystem::exists(std::string(vm) + "/run")) GTEST_SKIP() << "no VM harness at " << vm;
  if (!on_path("qemu-system-x86_64")) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  if (runProgram(
          {"sh", "-c",
           "ls /lib/modules/*/kernel/drivers/media/test-drivers/vivid/vivid.ko* /boot/vmlinuz-*"})
          .status() != 0)
    GTEST_SKIP() << "no Debian kernel with the vivid module is installed";

  support::temp_dir folder("vcam-vivid");
  const std::string dir = folder.path;
  // The compliance run comes first, on the format vivid boots with; its exit
  // status counts its failures, which the host reads from its output.
  std::string script =
      "cd " + dir +
      " || exit 1; "
      "v4l2-compliance -d /dev/video0 -s 5 > vivid-compliance.txt 2>&1; "
      "for f in RGBP YUYV GREY UYVY NV12 YU12 RGB3 BGR3; do "
      "v4l2-ctl --set-fmt-video=width=640,height=480,pixelformat=$f || exit 1; "
      "v4l2-ctl --stream-mmap --stream-count=1 --stream-to=vivid-$f.raw || exit 1; done";
  // The VM's own --timeout comes first; the deadline only catches a harness that hangs.
  const run_result vivid_run = runProgram({"bash", std::string(vm) + "/run", "--timeout", "480",
                                           "--share", dir, "--", "sh", "-c", script},
                                          {}, 540s);
  ASSERT_EQ(vivid_run.status(), 0) << vivid_run.error << vivid_run.out << vivid_run.err;

  {
    SCOPED_TRACE("v4l2-compliance");
    const std::string vivid_text = readFile(dir + "/vivid-compliance.txt");
    const vcam_tests::compliance_totals vivid = vcam_tests::read_compliance(vivid_text);
    ASSERT_TRUE(vivid.found) << vivid_text;
    const run_result r = runProgram({"v4l2-compliance", "-d", dir + "/video0", "-s", "5"},
                                    {{"LD_PRELOAD", VCAM_LIBRARY}, {"VCAM_PATH", dir + "/video0"}});
    const vcam_tests::compliance_totals vcam = vcam_tests::read_compliance(r.out);
    ASSERT_TRUE(vcam.found) << r.error << r.out << r.err;
    EXPECT_EQ(vcam.total, vivid.total);
    EXPECT_GE(vcam.succeeded, vivid.succeeded) << "vcam:\n"
                                               << vcam.failures << "vivid:\n"
                                               << vivid.failures;
  }

  for (const format_case& f : formats) {
    SCOPED_TRACE(f.fourcc);
    std::string mine = dir + "/vcam-" + f.fourcc + ".raw";
    const run_result r =
        runProgram({"v4l2-ctl", "-d", dir + "/video0",
                    std::string("--set-fmt-video=width=640,height=480,pixelformat=") + f.fourcc,
                    "--stream-mmap", "--stream-count=1", "--stream-to=" + mine},
                   {{"LD_PRELOAD", VCAM_LIBRARY},
                    {"VCAM_PATH", dir + "/video0"},
                    {"VCAM_FPS", "max"},
                    {"VCAM_FORMATS", f.fourcc}});
    ASSERT_EQ(r.status(), 0) << r.error << r.out << r.err;
    std::string vivid = readFile(dir + "/vivid-" + f.fourcc + ".raw");
    std::string vcam = readFile(mine);
    const size_t size = 640 * 480 * f.bytes_per_pixel + 320 * 240 * f.chroma;
    ASSERT_EQ(vivid.size(), size);
    ASSERT_EQ(vcam.size(), vivid.size());
    size_t differing = 0;
    for (size_t i = 0; i < size; ++i)
      if (!in_counter(f, i) && vivid[i] != vcam[i]) ++differing;
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace
