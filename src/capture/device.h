#pragma once

#include <cstdint>

// One frame buffer of the capture device.
struct capture_buffer {
  void* address;
  uint32_t length;
};

// Process-wide state of the capture device.
struct capture_state {
  int32_t fd = -1;                    // device descriptor, -1 while closed
  capture_buffer* buffers = nullptr;  // frame buffer table
  uint32_t n_buffers = 0;             // entries, for the streaming methods
};

extern capture_state capture;

// Device access and format negotiation.
void deviceOpen();
void deviceInit();
void deviceClose();

// Buffer set-up, one per I/O method, and its release.
void readInit(uint32_t buffer_size);
void mmapInit();
void userptrInit(uint32_t buffer_size);
void deviceUninit();
