// Motion-JPEG frames: the picture encoded with libjpeg, as a webcam sends it.
#pragma once

#include <cstdint>
#include <vector>

namespace vcam {

struct mjpeg_settings {
  uint32_t width = 0, height = 0;  // even
  int quality = 80;
  bool dht = true;  // false: no DHT segment, an AVI1 APP0 in place of JFIF's
  bool scene = false;
  // A restart marker after each row of MCUs (16 pixel rows), so that the rows
  // under the latency stamp can be swapped for each frame's (VCAM_STAMP).
  bool restarts = false;
  bool operator==(const mjpeg_settings&) const = default;
};

// Encodes a picture in YU12 of settings' size: Y rows of y_stride bytes, Cb
// and Cr rows of y_stride / 2. The rows must be readable up to a multiple of
// 16 (Y) and 8 (chroma) samples wide.
std::vector<uint8_t> mjpeg_encode(const mjpeg_settings& s, const uint8_t* y, const uint8_t* cb,
                                  const uint8_t* cr, uint32_t y_stride);

// Frame `frame` of the picture (bars or scene, with the counter) in Motion-JPEG.
std::vector<uint8_t> mjpeg_picture(const mjpeg_settings& s, uint32_t frame);

// Frame `frame` of a loop encoded with restarts, `encoded`, with the latency
// stamp of `sequence`: only the rows of MCUs under the stamp are encoded
// again, and the rest of the scan is taken from `encoded`.
std::vector<uint8_t> mjpeg_stamped(const mjpeg_settings& s, const std::vector<uint8_t>& encoded,
                                   uint32_t frame, uint32_t sequence);

// Frames encoded once and handed out in a loop, so that a frame costs a copy.
class mjpeg_loop {
 public:
  static constexpr uint32_t kFrames = 60;
  // Encodes the loop, unless it is already the one of these settings.
  void prepare(const mjpeg_settings& s);
  const std::vector<uint8_t>& frame(uint32_t sequence) const { return frames_[sequence % kFrames]; }
  const mjpeg_settings& settings() const { return settings_; }

 private:
  mjpeg_settings settings_;
  std::vector<std::vector<uint8_t>> frames_;
};

}  // namespace vcam
