#pragma once

#include <cstdint>

// Both converters turn one whole frame into packed RGB888 (width*height*3
// bytes at dst). src_pitch is the byte distance between the starts of two
// source rows; 0 means packed rows of 2*width bytes.
void RGB565toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                    uint32_t src_pitch = 0);
void YUV422toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                    uint32_t src_pitch = 0);

// The other raw formats, into packed RGB888 the same way. The YUV ones take
// every pixel's Y, U and V from wherever the layout puts them and compute its
// colour exactly as YUV422toRGB888 does. bytesperline is the driver's (0:
// packed rows); the chroma planes of NV12 and YU12 lie where frameLayout
// (common/formats.h) puts them.
void UYVYtoRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                  uint32_t bytesperline = 0);
void NV12toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                  uint32_t bytesperline = 0);
void YU12toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                  uint32_t bytesperline = 0);
void RGB24toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                   uint32_t bytesperline = 0);
void BGR24toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                   uint32_t bytesperline = 0);
