#pragma once

#include <cstdint>

// The camera pixel formats that -f names, by their value.
struct input_format_info {
  int32_t value;         // what -f takes as a number
  const char* name;      // what -f takes as a word, in any case
  const char* label;     // how messages name it
  uint32_t pixelformat;  // the V4L2 code asked of the driver
  uint32_t alternative;  // another code that carries the same frames (0: none)
};

// Every format, in the order of their values 0, 1, 2, ...
const input_format_info* inputFormats(int32_t& count);

// The format with this value; null for any other value.
const input_format_info* inputFormatByValue(int32_t value);

// The format whose name the word is (compared without regard to case); null
// for every other word.
const input_format_info* inputFormatByName(const char* word);

// The format a driver's V4L2 code delivers (its own code or its
// alternative); null when no -f value takes it.
const input_format_info* inputFormatByPixelformat(uint32_t code);

// Where the bytes of one raw frame lie, as V4L2 lays out a single-planar
// buffer: rows of the first plane pitch bytes apart (bytesperline, or packed
// when the driver gave 0); NV12's interleaved CbCr plane and YU12's Cb and Cr
// planes follow the luma plane, one chroma row per two luma rows, NV12's rows
// as long as the luma's and YU12's half as long.
struct frame_layout {
  uint64_t pitch = 0;           // first plane
  uint64_t chroma_pitch = 0;    // each chroma plane (NV12, YU12)
  uint64_t chroma_offset[2]{};  // NV12: CbCr plane, [1] unused; YU12: Cb, Cr
  uint64_t bytes = 0;           // from the frame's first byte past the last one read
};

// The bytes of one packed row of the first plane; 0 for Motion-JPEG, whose
// frames have no rows, and for unknown values.
uint64_t packedRowBytes(int32_t format, uint32_t width);

// The layout of a width x height frame in a raw format with the driver's
// bytesperline (0: packed rows). Motion-JPEG and unknown values have none
// (all zero).
frame_layout frameLayout(int32_t format, uint32_t width, uint32_t height, uint32_t bytesperline);
