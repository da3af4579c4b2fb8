#pragma once

#include <sys/stat.h>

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
void imageProcess(const uint8_t* frame);

// The two steps of imageProcess. imageEncode converts the frame and has
// jpegWrite rewrite the file (formats outside RGB565, YUYV and GREY leave the
// file alone); false when the frame is skipped. imageSendFile reads the whole
// file back and sends it fragment by fragment with the pauses.
bool imageEncode(const uint8_t* frame);
void imageSendFile();
