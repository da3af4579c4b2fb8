#pragma once

// Starting the real programs from a test, with their output in files.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

using env_list = std::vector<std::pair<std::string, std::string>>;

// Starts program with args (args[0] is the program name given to it), the
// test's environment plus env, stdin from /dev/null and stdout/stderr into
// the given files. Returns the pid, or -1.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const env_list& env, const std::string& stdout_path,
                   const std::string& stderr_path);

// Waits at most timeout_ms for pid to end; true with its wait status when it did.
bool waitFor(pid_t pid, int timeout_ms, int& status);

// Ends pid with SIGKILL (unless it has ended already) and reaps it.
void killAndReap(pid_t pid);

std::string readFile(const std::string& path);
std::vector<std::string> readLines(const std::string& path);

// A fresh directory in the system's temporary directory (TMPDIR), removed
// with its files by removeTree.
std::string makeTempDir();
void removeTree(const std::string& path);

// Multiplies the test's time limits when it runs somewhere slow (the VM):
// CAMCAST_E2E_SLOWDOWN, 1 when unset.
int slowdown();
