#pragma once

// stderr: messages, and on a terminal the live status line kept in place
// below them. Everything the receiver prints goes through here, so that no
// line tears the status line.

#include <chrono>
#include <cstdint>
#include <string>

namespace camcast::recv {

struct console_state {
  bool tty = false;    // stderr is a terminal: the status line is redrawn in place
  bool quiet = false;  // no status at all, only errors
  std::string status;  // the status line on screen now (tty only)
  std::chrono::steady_clock::time_point note_window{};
  int notes_in_window = 0;
  uint64_t notes_held = 0;
};

// Reads whether stderr is a terminal.
void consoleInit(console_state& c, bool quiet);

// One line (no newline in text) on stderr, prefixed with "camcast-recv: ".
// Errors are written even when quiet.
void consoleMessage(console_state& c, const std::string& text);
void consoleError(console_state& c, const std::string& text);

// Like consoleMessage, but at most a few lines a second: a flood of bad input
// must not become a flood of output. What was held back is summed up later.
void consoleNote(console_state& c, const std::string& text);

// The status line: redrawn in place on a terminal, a plain line otherwise.
void consoleStatus(console_state& c, const std::string& text);

// Ends a status line drawn in place, so the shell prompt starts on a line of its own.
void consoleFinish(console_state& c);

}  // namespace camcast::recv
