/*
 * Writes prefixed lines to stderr while a live status line stays at the bottom of a terminal. Each
 * line erases the drawn status, prints, then draws the status again from the copy in the shared
 * console state. consoleInit must run first to detect the terminal; off a terminal no status is
 * stored.
 */
#include "recv/console.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace camcast::recv {

console_state console;

namespace {

void clearStatus() {
  if (console.tty && !console.status.empty()) std::fputs("\r\033[K", stderr);
}

void redrawStatus() {
  if (console.tty && !console.status.empty()) std::fprintf(stderr, "%s", console.status.c_str());
  std::fflush(stderr);
}

void writeLine(const std::string& text) {
  clearStatus();
  std::fprintf(stderr, "camcast-recv: %s\n", text.c_str());
  redrawStatus();
}

}  // namespace

void consoleInit(bool quiet) {
  console.tty = isatty(STDERR_FILENO) == 1;
  console.quiet = quiet;
  console.status.clear();
}

void consoleMessage(const std::string& text) {
  if (!console.quiet) writeLine(text);
}

void consoleError(const std::string& text) { writeLine(text); }

void consoleNote(const std::string& text) {
  constexpr int kNotesPerSecond = 5;
  const auto now = std::chrono::steady_clock::now();
  // The window moves only when a note arrives: of 12 notes within a second 5 are printed, and the
  // next later note first reports 7 held back.
  if (now - console.note_window >= std::chrono::seconds(1)) {
    if (console.notes_held > 0) {
      // Appended rather than "(" + std::to_string(...): GCC 12 at -O3 warns
      // falsely (-Wrestrict) about a literal prepended to a temporary string.
      std::string line = "(";
      line += std::to_string(console.notes_held);
      line += " more messages held back)";
      consoleMessage(line);
    }
    console.note_window = now;
    console.notes_in_window = 0;
    console.notes_held = 0;
  }
  if (console.notes_in_window < kNotesPerSecond) {
    ++console.notes_in_window;
    consoleMessage(text);
  } else {
    ++console.notes_held;
  }
}

void consoleStatus(const std::string& text) {
  if (console.quiet) return;
  if (console.tty) {
    // Cleared before the assignment because clearStatus tests the stored text; an empty new status
    // would otherwise leave the old one on screen.
    clearStatus();
    console.status = text;
    redrawStatus();
  } else {
    std::fprintf(stderr, "camcast-recv: %s\n", text.c_str());
    std::fflush(stderr);
  }
}

void consoleFinish() {
  if (console.tty && !console.status.empty()) std::fputc('\n', stderr);
  console.status.clear();
  std::fflush(stderr);
}

}  // namespace camcast::recv
