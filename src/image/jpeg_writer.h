#pragma once

#include <cstdint>

// Encodes one image of settings.width x settings.height into the file
// settings.jpegFilename. row_pitch is the byte distance between the starts of
// two input rows; 0 means packed rows (width times the pixel size).
void jpegWrite(const uint8_t* image, uint32_t row_pitch = 0);
