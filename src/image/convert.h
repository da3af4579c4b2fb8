#pragma once

#include <cstdint>

// Both converters turn one whole frame into packed RGB888 (width*height*3
// bytes at dst). src_pitch is the byte distance between the starts of two
// source rows; 0 means packed rows of 2*width bytes.
void RGB565toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                    uint32_t src_pitch = 0);
void YUV422toRGB888(int32_t width, int32_t height, const uint8_t* src, uint8_t* dst,
                    uint32_t src_pitch = 0);
