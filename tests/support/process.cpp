/*
 * Runs child programs and collects how they end, in two ways that share spawnChild().
 * child_process keeps a child across calls: start() wires its streams, the caller writes to or
 * reads from the pipe ends, and running() both polls and reaps, so wait(), signal() and kill() go
 * through it. runProgram() does it all in one call, reading both outputs until the program ends or
 * its deadline passes. Once a child is reaped, its stored wait status is what the exit code,
 * signal and status are read from. A few helpers search PATH, read a slowdown factor and add up a
 * process's CPU time.
 */
#include "support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace support {

namespace {

using clock_type = std::chrono::steady_clock;

// Starts argv with the given stream set-up. Everything the child needs is
// built here, before the spawn.
bool spawnChild(const std::vector<std::string>& argv, const env_list& env,
                const posix_spawn_file_actions_t* actions, pid_t& pid, std::string& error) {
  if (argv.empty()) {
    error = "no program given";
    return false;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The = is part of the comparison, so an override of PATH replaces PATH=... but not
    // PATHEXT=...
    for (const auto& [name, value] : env)
      replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, as further growth could move the strings
  // they point into.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text = argv;
  std::vector<char*> args;
  for (auto& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);

  // Default dispositions and no blocked signal, whatever the test runner or
  // a thread of the test set up.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const bool search = argv[0].find('/') == std::string::npos;
  const int rc = search
                     ? posix_spawnp(&pid, args[0], actions, &attributes, args.data(), envp.data())
                     : posix_spawn(&pid, args[0], actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number and need not set errno.
  if (rc != 0) {
    error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    pid = -1;
    return false;
  }
  return true;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int statusOf(bool exited, int code, int signal) {
  if (exited) return code;
  return signal != 0 ? 128 + signal : -1;
}

}  // namespace

child_process::~child_process() {
  kill();
  closeStdin();
  closeStdout();
}

bool child_process::start(const std::vector<std::string>& argv, const spawn_options& options) {
  // An object can be reused: the former child is killed and reaped before its pid_ is overwritten.
  kill();
  closeStdin();
  closeStdout();
  ended_ = false;
  wait_status_ = 0;
  error_.clear();
  // Both ends close on exec: the child gets its end by the dup2 below, and no
  // other child inherits either (a writer left open would hold off the end
  // of the input).
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if ((options.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (options.stdout_pipe && pipe2(out_pipe, O_CLOEXEC) != 0)) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    // The initial -1 marks ends that were not opened, so this closes only real descriptors.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
      if (fd >= 0) close(fd);
    return false;
  }
  const int out_flags = O_WRONLY | O_CREAT | (options.append ? O_APPEND : O_TRUNC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_pipe)
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
  if (options.stdout_pipe)
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(), out_flags, 0644);
  // File actions run in the order added, so descriptor 1 is in place when 2 is copied from it.
  // Opening the same path twice would give two file offsets, and without append the streams would
  // overwrite each other.
  if (options.stderr_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  else if (options.stderr_path == options.stdout_path)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(), out_flags, 0644);
  const bool started = spawnChild(argv, options.env, &actions, pid_, error_);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are its own now.
  if (in_pipe[0] >= 0) close(in_pipe[0]);
  // Held open here, this write end would keep a reader of stdout_fd_ from ever seeing end of file.
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (!started) {
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    return false;
  }
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  return true;
}

// A pipe may take only part of the data, so it loops; false when bytes remain because of an error
// or a closed stdin, while size 0 succeeds even then.
bool child_process::writeStdin(const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0 && stdin_fd_ >= 0) {
    const ssize_t n = write(stdin_fd_, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return size == 0;
}

void child_process::closeStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

void child_process::closeStdout() {
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

bool child_process::running() {
  if (pid_ <= 0 || ended_) return false;
  // This collects the child and fills wait_status_. ended_ prevents a second waitpid() or a later
  // signal to a number the system may have given to another process.
  if (waitpid(pid_, &wait_status_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

bool child_process::wait(std::chrono::milliseconds limit) {
  const auto end = clock_type::now() + limit;
  while (running()) {
    if (clock_type::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return ended_;
}

bool child_process::signal(int sig) { return running() && ::kill(pid_, sig) == 0; }

void child_process::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  // Waits without a limit, so that no zombie is left behind.
  if (waitpid(pid_, &wait_status_, 0) == pid_) ended_ = true;
}

bool child_process::exited() const { return ended_ && WIFEXITED(wait_status_); }
int child_process::exitCode() const { return exited() ? WEXITSTATUS(wait_status_) : -1; }
int child_process::termSignal() const {
  return ended_ && WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
}
int child_process::status() const {
  return ended_ ? statusOf(exited(), exitCode(), termSignal()) : -1;
}

int run_result::status() const {
  // A time-out wins over the SIGKILL recorded for it: the result is -1, not 137.
  return error.empty() && !timed_out ? statusOf(exit_code >= 0, exit_code, signal) : -1;
}

run_result runProgram(const std::vector<std::string>& argv, const env_list& env,
                      std::chrono::milliseconds deadline_after) {
  run_result result;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const bool started = spawnChild(argv, env, &actions, pid, result.error);
  posix_spawn_file_actions_destroy(&actions);
  // End of file can come only when no write end is open, this process's own included.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!started) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Reads what is there; a stream ends at end of file. Once the program has
  // ended, what it left is drained without waiting: a child of its own may
  // still hold the pipes open.
  auto take = [&](int wait_ms) {
    // Both pipes are watched together, so a child that fills one while the other is silent does
    // not block. poll() skips entries whose descriptor is -1.
    if (poll(fds, 2, wait_ms) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    return true;
  };
  const auto deadline = clock_type::now() + deadline_after;
  int wait_status = 0;
  bool ended = false;
  while (!ended) {
    if (clock_type::now() >= deadline) {
      kill(pid, SIGKILL);
      kill(pid, SIGCONT);
      waitpid(pid, &wait_status, 0);
      result.timed_out = true;
      break;
    }
    if (fds[0].fd >= 0 || fds[1].fd >= 0)
      take(10);
    else
      std::this_thread::sleep_for(5ms);
    ended = waitpid(pid, &wait_status, WNOHANG) == pid;
  }
  // The cap ends the draining even if a surviving grandchild keeps writing: at 65536 bytes a read,
  // 10000 rounds take at most about 655 MB per stream.
  for (int round = 0; round < 10000 && (fds[0].fd >= 0 || fds[1].fd >= 0); ++round)
    if (!take(0)) break;
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (WIFEXITED(wait_status)) result.exit_code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  return result;
}

std::string findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // Directories can pass the X_OK test too, hence the check for a regular file.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

int slowdown() {
  const char* text = std::getenv("CAMCAST_E2E_SLOWDOWN");
  const int factor = text != nullptr ? std::atoi(text) : 1;
  // Unset, zero, negative or non-numeric text all mean 1.
  return factor > 0 ? factor : 1;
}

// Sums the first schedstat field, time on the CPU, over the threads alive now; an ended thread
// drops out, so the total may fall between calls. Returns -1 when the task directory cannot be
// opened.
int64_t processCpuNs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int64_t total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    long long on_cpu = 0;
    if (f >> on_cpu) total += on_cpu;
  }
  closedir(d);
  return total;
}

}  // namespace support
