/*
 * Runs the start-up in a fixed order, then calls mainLoop without end. Each stage builds on the
 * global state left by the one before.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "app/cmdline.h"
#include "capture/device.h"
#include "capture/streaming.h"
#include "common/settings.h"
#include "net/pipeline.h"
#include "net/transport.h"

int main(int argc, char** argv) {
  parseStage(argc, argv);
  pacingInit();

  deviceOpen();
  deviceInit();
  captureStart();

  // The device is already streaming when the receiver is first looked at.
  transport.sock_remote.sin_family = AF_INET;
  // Relies on parseStage having refused a missing or malformed address.
  transport.sock_remote.sin_addr.s_addr = inet_addr(settings.remote_ip);
  transport.sock_remote.sin_port = htons(static_cast<uint16_t>(settings.remote_port));

  if (settings.comm_type == COMM_TCP) connect_remote();

  for (;;) mainLoop();
}
