#pragma once

// Writes the printf-style message to stderr, as it is (the format carries its
// own newline), and ends the process with status 1. The compiler checks the
// arguments against the format.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char* format, ...);
