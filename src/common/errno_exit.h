#pragma once

// Writes "<name> error <errno>, <message>" to stderr and ends the process
// with status 1.
[[noreturn]] void errno_exit(const char* name);
