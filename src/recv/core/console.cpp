#include "recv/core/console.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace camcast::recv {

namespace {

void clearStatus(const console_state& c) {
  if (c.tty && !c.status.empty()) std::fputs("\r\033[K", stderr);
}

void redrawStatus(const console_state& c) {
  if (c.tty && !c.status.empty()) std::fprintf(stderr, "%s", c.status.c_str());
  std::fflush(stderr);
}

void writeLine(const console_state& c, const std::string& text) {
  clearStatus(c);
  std::fprintf(stderr, "camcast-recv: %s\n", text.c_str());
  redrawStatus(c);
}

}  // namespace

void consoleInit(console_state& c, bool quiet) {
  c.tty = isatty(STDERR_FILENO) == 1;
  c.quiet = quiet;
  c.status.clear();
}

void consoleMessage(console_state& c, const std::string& text) {
  if (!c.quiet) writeLine(c, text);
}

void consoleError(console_state& c, const std::string& text) { writeLine(c, text); }

void consoleNote(console_state& c, const std::string& text) {
  constexpr int kNotesPerSecond = 5;
  const auto now = std::chrono::steady_clock::now();
  if (now - c.note_window >= std::chrono::seconds(1)) {
    if (c.notes_held > 0) {
      // Appended rather than "(" + std::to_string(...): GCC 12 at -O3 warns
      // falsely (-Wrestrict) about a literal prepended to a temporary string.
      std::string line = "(";
      line += std::to_string(c.notes_held);
      line += " more messages held back)";
      consoleMessage(c, line);
    }
    c.note_window = now;
    c.notes_in_window = 0;
    c.notes_held = 0;
  }
  if (c.notes_in_window < kNotesPerSecond) {
    ++c.notes_in_window;
    consoleMessage(c, text);
  } else {
    ++c.notes_held;
  }
}

void consoleStatus(console_state& c, const std::string& text) {
  if (c.quiet) return;
  if (c.tty) {
    clearStatus(c);
    c.status = text;
    redrawStatus(c);
  } else {
    std::fprintf(stderr, "camcast-recv: %s\n", text.c_str());
    std::fflush(stderr);
  }
}

void consoleFinish(console_state& c) {
  if (c.tty && !c.status.empty()) std::fputc('\n', stderr);
  c.status.clear();
  std::fflush(stderr);
}

}  // namespace camcast::recv
