#pragma once

// What -o and -d may name. The latest image is written to a temporary file
// and renamed over the -o path, and a rename replaces whatever is there: run
// as root, "-o /dev/null" would put a regular file in place of the system's
// /dev/null. So an existing target must be a regular file (or a directory for
// -d), and a symbolic link is followed to the file it names, so that the link
// stays and the images go where it points.

#include <cstdint>
#include <string>

#include "recv/core/result.h"

namespace camcast::recv {

// The path that -o writes to: path itself, or the end of its chain of
// symbolic links (which need not exist yet). Fails with a one-line message
// when an existing target is not a regular file, or the links loop.
// (A directory named by -d is followed through links by the system itself,
// and anything else there is refused when it is opened as a directory.)
result<std::string> resolveOutputFile(const std::string& path);

// The directory part of a path: "." for a bare name, "/" for one at the root.
std::string directoryOf(const std::string& path);

// "0000000042.jpg" -> 42; numbers past ten digits too ("12345678901.jpg"),
// as the numbering goes on past them. false for any other name.
bool parseNumberedName(const char* name, uint64_t& number);

}  // namespace camcast::recv
