#pragma once

#include <cstddef>
#include <cstdint>

// Motion-JPEG frames are passed through: checked, trimmed and completed with
// Huffman tables where they lack them, never decoded or re-encoded.

// What mjpegCheck found in one frame.
struct mjpeg_frame {
  bool whole = false;        // one whole JPEG, SOI to EOI, with at least one scan
  const char* problem = "";  // why not, for the message ("ends before its end marker")
  size_t length = 0;         // whole: the bytes from SOI to EOI, padding trimmed
  bool has_tables = false;   // whole: a DHT segment comes before the first scan
  size_t first_scan = 0;     // whole: offset of the first SOS marker
};

// Walks the frame's marker segments and entropy-coded data. Zero bytes after
// the EOI are padding, which many cameras add; anything else there, or a frame
// that does not start with SOI or ends before its EOI, is no whole JPEG.
mjpeg_frame mjpegCheck(const uint8_t* data, size_t length);

// The DHT segment of the JPEG standard's typical Huffman tables (Annex K.3:
// luminance and chrominance, DC and AC), which decoders assume for Motion-JPEG
// frames without tables of their own.
const uint8_t* standardHuffmanTables(size_t& length);

// Writes a whole frame (mjpegCheck said so) as the file settings.jpegFilename:
// its bytes up to the EOI, with the standard Huffman tables inserted before
// the first scan when it has none. Ends the process through errno_exit("jpeg")
// when the file cannot be written.
void mjpegWrite(const uint8_t* data, const mjpeg_frame& frame);
