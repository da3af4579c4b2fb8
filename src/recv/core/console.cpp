#include "recv/core/console.h"

#include <unistd.h>

#include <string>

#include "recv/core/write_all.h"

namespace camcast::recv {

namespace {

// A signal taken while a full pipe or a slow terminal holds the write up
// (SIGTERM, which the event loop takes) breaks into it; stdio would drop the
// line then, so the write is resumed. When stderr is closed or failing there
// is no one to tell.
void writeStderr(const std::string& text) { writeAll(STDERR_FILENO, text.data(), text.size()); }

// The status line drawn in place is cleared before a line and drawn again
// after it, all in one write.
void writeLine(const console_state& c, const std::string& text) {
  const bool status = c.tty && !c.status.empty();
  std::string out = status ? "\r\033[K" : "";
  out += "camcast-recv: " + text + "\n";
  if (status) out += c.status;
  writeStderr(out);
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
    writeStderr((c.status.empty() ? "" : "\r\033[K") + text);
    c.status = text;
  } else {
    writeLine(c, text);  // a plain line: off a terminal no status is kept
  }
}

void consoleFinish(console_state& c) {
  if (c.tty && !c.status.empty()) writeStderr("\n");
  c.status.clear();
}

}  // namespace camcast::recv
