// Runs the parse stage of camcast and, when the start-up would go on, prints
// the run settings it produced, so a test can see them from outside.
#include <cstdio>

#include "app/cmdline.h"
#include "common/settings.h"

int main(int argc, char** argv) {
  parseStage(argc, argv);
  std::printf(
      "io=%d device=%s output=%s quality=%u width=%d height=%d format=%d ip=%s port=%d comm=%d "
      "pause=%u\n",
      static_cast<int>(settings.io), settings.deviceName, settings.jpegFilename,
      static_cast<unsigned>(settings.jpegQuality), settings.width, settings.height,
      settings.input_format, settings.remote_ip, settings.remote_port, settings.comm_type,
      settings.fragment_pause);
  return 0;
}
