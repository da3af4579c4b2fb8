/*
 * Starts a program with its output redirected to files, waits for it with a time limit or kills
 * it, and reads back what it wrote. The pid from spawnProgram goes to waitFor or killAndReap,
 * which collect the child. The remaining helpers handle temporary folders and a factor for
 * stretching time limits.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const env_list& env, const std::string& stdout_path,
                   const std::string& stderr_path) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : env)
      if (entry.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    // Inherited entries that env overrides are dropped, so the child sees one value; the "=" in
    // the comparison keeps PATH from matching PATHEXT.
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers refer into env_text, which must not grow from here on.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  // The parent leaves here, with -1 if the fork failed; the rest runs in the child.
  if (pid != 0) return pid;
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // Default dispositions, whatever the test runner set up.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  execve(program.c_str(), argv.data(), envp.data());
  // Reached when execve fails; _exit skips the exit handlers and stdio buffers copied from the
  // parent.
  _exit(127);
}

// Polls every 10 ms, at least once even for a timeout of 0. True means the child has been reaped
// and status is set; false covers both a timeout and a waitpid error.
bool waitFor(pid_t pid, int timeout_ms, int& status) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return false;
    usleep(10000);
  }
  return false;
}

void killAndReap(pid_t pid) {
  // kill treats 0 and negative values as process groups or every process, so a failed fork's -1
  // must stop here.
  if (pid <= 0) return;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) return;
  kill(pid, SIGKILL);
  kill(pid, SIGCONT);
  waitpid(pid, &status, 0);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that cannot be opened gives the same empty text as an empty one.
  return text.str();
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string makeTempDir() {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);  // honours TMPDIR
  if (error) return "";
  std::string pattern = (base / "camcast-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

int slowdown() {
  const char* text = std::getenv("CAMCAST_E2E_SLOWDOWN");
  const int factor = text != nullptr ? std::atoi(text) : 1;
  // Unset, non-numeric, zero and negative values all give 1.
  return factor > 0 ? factor : 1;
}
