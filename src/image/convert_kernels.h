#pragma once

// The row kernels behind RGB565toRGB888 and YUV422toRGB888, one set per
// instruction set this build carries. The converters pick the best one the
// CPU runs; tests and benchmarks call each directly.

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define CAMCAST_CONVERT_AVX2 1
#else
#define CAMCAST_CONVERT_AVX2 0
#endif

// RGB565 ('RGBP', low byte first): pixels pixels, 2 bytes in, 3 bytes out each.
void rgb565PixelsPortable(const uint8_t* src, uint8_t* dst, size_t pixels);
// YUYV: pairs whole Y0 U Y1 V groups, 4 bytes in, 6 bytes out each.
void yuyvPairsPortable(const uint8_t* src, uint8_t* dst, size_t pairs);

#if CAMCAST_CONVERT_AVX2
void rgb565PixelsAVX2(const uint8_t* src, uint8_t* dst, size_t pixels);
void yuyvPairsAVX2(const uint8_t* src, uint8_t* dst, size_t pairs);
#endif

// True when this CPU can run the AVX2 kernels (always false where they are not built).
bool convertCpuHasAVX2();
