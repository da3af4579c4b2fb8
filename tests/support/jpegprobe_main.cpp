// jpegprobe FILE: prints "WIDTH HEIGHT COMPONENTS" and, on the next line, the
// eight bar colours as "R,G,B" separated by spaces. Status 1 if FILE is no
// JPEG image libjpeg can decode.

#include <cstdio>
#include <string>

#include "jpeg_probe.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jpegprobe FILE\n");
    return 2;
  }
  jpeg_probe_image image;
  std::string error;
  if (!jpegProbeDecodeFile(argv[1], image, &error)) {
    std::fprintf(stderr, "jpegprobe: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::printf("%d %d %d\n", image.width, image.height, image.components);
  const auto bars = jpegProbeBars(image);
  for (size_t i = 0; i < bars.size(); ++i) {
    std::printf("%s%d,%d,%d", i ? " " : "", bars[i][0], bars[i][1], bars[i][2]);
  }
  std::printf("\n");
  return 0;
}
