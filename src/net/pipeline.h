#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "net/wire.h"

// Process-wide state of the frame pipeline, overwritten for every image.
struct pipeline_state {
  uint8_t msg[kMsgSize];
  struct stat results;
  uint32_t num_fragments;
  uint32_t remaining_bytes;
  uint32_t image_index;
};

extern pipeline_state pipeline;

// Sets up what the pauses between sends need (timer slack); once, at start-up.
void pacingInit();

// Takes one captured frame (settings.width x settings.height in
// settings.input_format, rows settings.bytesperline apart) to the receiver.
// bytesused is the frame's own length as the driver gave it (the count a
// read() returned) and capacity the length of the buffer that holds it; only
// Motion-JPEG frames, whose length varies, use them.
void imageProcess(const uint8_t* frame, size_t bytesused, size_t capacity);
// A raw frame, which always fills the negotiated size.
void imageProcess(const uint8_t* frame);

// The two steps of imageProcess. imageEncode converts the frame and has
// jpegWrite rewrite the file, or checks a Motion-JPEG frame and writes it as
// it came (unknown formats leave the file alone); false when the frame is
// skipped. imageSendFile reads the whole file back and sends it fragment by
// fragment with the pauses.
bool imageEncode(const uint8_t* frame, size_t bytesused = 0, size_t capacity = 0);
void imageSendFile();

// The counts of Motion-JPEG frames skipped as no whole JPEG, for the
// messages: one line for the first, then one with the count at most every
// kSkipReportSeconds.
struct mjpeg_skips {
  uint64_t total = 0;       // in the whole run
  uint64_t unreported = 0;  // since the last line
  int64_t last_report_ns = 0;
};
extern mjpeg_skips skips;
constexpr int kSkipReportSeconds = 5;
