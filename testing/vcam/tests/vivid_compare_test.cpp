// vcam's frames against the kernel's own vivid driver: one boot of the vivid VM
// captures a frame per pixel format, and vcam's frame of the same format must
// equal it byte for byte outside vcam's frame counter field.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv with `env` in front of this process's environment, output to log.
int run(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& log) {
  std::vector<std::string> env_strings(env);
  for (char** e = environ; *e != nullptr; ++e) env_strings.push_back(*e);
  std::vector<char*> args, envs;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env_strings) envs.push_back(e.data());
  envs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool on_path(const char* tool) {
  return run({"sh", "-c", std::string("command -v ") + tool}, {}, "/dev/null") == 0;
}

struct format_case {
  const char* fourcc;
  unsigned bytes_per_pixel;
};
const format_case formats[] = {{"RGBP", 2}, {"YUYV", 2}, {"GREY", 1}};

TEST(VcamAgainstVivid, FramesEqualOutsideTheCounterField) {
  const char* vm = std::getenv("VIVID_VM_DIR");
  ASSERT_NE(vm, nullptr) << "VIVID_VM_DIR is not set";
  if (!std::filesystem::exists(std::string(vm) + "/run")) GTEST_SKIP() << "no VM harness at " << vm;
  if (!on_path("qemu-system-x86_64")) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  if (run({"sh", "-c", "ls /lib/modules/*/kernel/drivers/media/test-drivers/vivid/vivid.ko* /boot/vmlinuz-*"}, {},
          "/dev/null") != 0)
    GTEST_SKIP() << "no Debian kernel with the vivid module is installed";

  std::string templ = (std::filesystem::temp_directory_path() / "vcam-vivid-XXXXXX").string();
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  const std::string dir = templ;
  const std::string log = dir + "/log.txt";
  std::string script = "cd " + dir + " || exit 1; for f in RGBP YUYV GREY; do "
                       "v4l2-ctl --set-fmt-video=width=640,height=480,pixelformat=$f || exit 1; "
                       "v4l2-ctl --stream-mmap --stream-count=1 --stream-to=vivid-$f.raw || exit 1; done";
  ASSERT_EQ(run({"bash", std::string(vm) + "/run", "--timeout", "480", "--share", dir, "--", "sh", "-c", script}, {},
                log),
            0)
      << slurp(log);

  for (const format_case& f : formats) {
    SCOPED_TRACE(f.fourcc);
    std::string mine = dir + "/vcam-" + f.fourcc + ".raw";
    ASSERT_EQ(run({"timeout", "60", "v4l2-ctl", "-d", dir + "/video0",
                   std::string("--set-fmt-video=width=640,height=480,pixelformat=") + f.fourcc, "--stream-mmap",
                   "--stream-count=1", "--stream-to=" + mine},
                  {std::string("LD_PRELOAD=") + VCAM_LIBRARY, "VCAM_PATH=" + dir + "/video0", "VCAM_FPS=max"}, log),
              0)
        << slurp(log);
    std::string vivid = slurp(dir + "/vivid-" + f.fourcc + ".raw");
    std::string vcam = slurp(mine);
    const size_t pitch = 640 * f.bytes_per_pixel;
    ASSERT_EQ(vivid.size(), pitch * 480);
    ASSERT_EQ(vcam.size(), vivid.size());
    size_t differing = 0;
    for (size_t y = 0; y < 480; ++y)
      for (size_t i = 0; i < pitch; ++i)
        if (!(y < 8 && i / f.bytes_per_pixel < 32) && vivid[y * pitch + i] != vcam[y * pitch + i]) ++differing;
    EXPECT_EQ(differing, 0u);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
