#pragma once

#include <cstdint>

enum io_method : int32_t {
  IO_READ = 0,
  IO_MMAP = 1,
  IO_USERPTR = 2,
};

enum : int32_t {
  INPUT_RGB565 = 0,
  INPUT_YUYV = 1,
  INPUT_GREY = 2,
  INPUT_MJPEG = 3,  // Motion-JPEG: each frame is sent as the camera encoded it
  INPUT_UYVY = 4,
  INPUT_NV12 = 5,
  INPUT_YU12 = 6,  // I420
  INPUT_RGB24 = 7,
  INPUT_BGR24 = 8,
  INPUT_FORMAT_COUNT = 9,  // every value from here on is unknown
};

enum : int32_t {
  COMM_UDP = 0,
  COMM_TCP = 1,  // every other value means UDP
};

// The process-wide run settings. The parse stage fills them; afterwards only
// format negotiation writes width, height and bytesperline.
struct run_settings {
  io_method io = IO_MMAP;
  const char* deviceName = "/dev/video0";
  const char* jpegFilename = nullptr;
  uint8_t jpegQuality = 70;
  int32_t width = 640;
  int32_t height = 480;
  int32_t input_format = INPUT_RGB565;
  const char* remote_ip = nullptr;
  int32_t remote_port = 0;
  int32_t comm_type = COMM_UDP;
  uint32_t fragment_size = 8500;
  // Microseconds of pause after every fragment (--fragment-pause).
  uint32_t fragment_pause = 3000;
  // Row pitch of a captured frame in bytes, as the driver returned it.
  // 0 means packed rows (width times the bytes per pixel).
  uint32_t bytesperline = 0;
};

extern run_settings settings;
