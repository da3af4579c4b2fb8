#pragma once

// Running programs from a test: the test's own binaries, camcast, the
// receiver and tools such as v4l2-ctl or ffmpeg.
//
// Children are started with posix_spawn: nothing runs between the fork and
// the exec, which is safe while the test has threads of its own and works
// under user-mode emulation (qemu-user) too.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace support {

using namespace std::chrono_literals;

// Variables set in a child's environment, over the test's own.
using env_list = std::vector<std::pair<std::string, std::string>>;

struct spawn_options {
  env_list env;
  std::string stdin_path = "/dev/null";
  // A pipe in place of the file: the test writes the child's input through
  // stdinFd() (closeStdin() ends it), or reads its output from stdoutFd().
  bool stdin_pipe = false;
  bool stdout_pipe = false;
  // Files for the output streams, truncated unless append; the same path for
  // both puts them in one file, in the order they were written.
  std::string stdout_path = "/dev/null";
  std::string stderr_path = "/dev/null";
  bool append = false;
  int stderr_fd = -1;  // when >= 0, stderr goes to this descriptor instead (a terminal, say)
};

// One child process, killed and reaped at the latest when this goes.
class child_process {
 public:
  child_process() = default;
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Starts argv[0] (looked up on PATH when it holds no '/') with argv, the
  // test's environment plus options.env and default signal handling (a
  // child this object still runs is killed first). False, with error(), when
  // it cannot be started.
  bool start(const std::vector<std::string>& argv, const spawn_options& options = {});

  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // The test's ends of the pipes asked for, else -1. They stay open until
  // closed here, the next start or this object goes: output a child left
  // can still be read after it ended.
  int stdinFd() const { return stdin_fd_; }
  int stdoutFd() const { return stdout_fd_; }
  // Writes all of data to the child's input; false when it is gone (with
  // SIGPIPE, which a caller whose child may end first ignores).
  bool writeStdin(const void* data, size_t size);
  // The end of the child's input.
  void closeStdin();
  void closeStdout();

  // True while the child runs (started and not yet ended); reaps it when it has ended.
  bool running();
  // Waits at most limit for the child to end; true when it has ended.
  bool wait(std::chrono::milliseconds limit);
  // Sends sig to the child while it runs; false when it does not.
  bool signal(int sig);
  // Ends the child with SIGKILL (waking it if stopped) and reaps it.
  void kill();

  // How it ended, once it has.
  bool ended() const { return ended_; }
  bool exited() const;
  int exitCode() const;    // -1 unless exited()
  int termSignal() const;  // 0 unless a signal ended it
  // The exit code, or 128 + the signal that ended it; -1 while it runs.
  int status() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  bool ended_ = false;
  int wait_status_ = 0;
  std::string error_;
};

// What a program run to its end did.
struct run_result {
  std::string out;    // everything it wrote to stdout
  std::string err;    // and to stderr
  std::string error;  // why it could not be started; empty when it was
  bool timed_out = false;
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it (SIGKILL at the deadline too)

  // The exit code, or 128 + the signal; -1 when it did not start or timed out.
  int status() const;
};

// Runs argv (as child_process::start, with env) to its end, stdin on
// /dev/null and both output streams captured. Past the deadline it is killed
// (its own children are not) and the run counts as timed out.
run_result runProgram(const std::vector<std::string>& argv, const env_list& env = {},
                      std::chrono::milliseconds deadline = 60s);

// Where argv[0] would be found: name itself when it holds a '/', else the
// first executable file of that name on PATH; empty when there is none.
std::string findOnPath(const std::string& name);

// Multiplies a test's time limits where it runs slowly (the vivid VM, an
// emulator): CAMCAST_E2E_SLOWDOWN, 1 when unset.
int slowdown();

// The CPU time every thread of process pid has had so far, in nanoseconds
// (the sum of /proc/PID/task/*/schedstat); -1 when it cannot be read.
int64_t processCpuNs(pid_t pid);

}  // namespace support
