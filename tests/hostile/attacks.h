#pragma once

// The attacks of the hostile-load cases, each bounded in count and time, each
// opening its own loopback peers and closing them again before it returns.

#include <cstddef>
#include <string>

#include "rig.h"

namespace hostile {

struct idle_result {
  size_t connections = 0;         // TCP connections opened
  size_t closed_by_receiver = 0;  // of which the receiver had closed by the end
  size_t datagrams = 0;           // sent, each from a source address of its own
};
// 64 TCP connections that send nothing, and 200 five-byte datagrams from
// distinct 127.x source addresses; the connections are held for hold.
idle_result idleConnectionsAndDatagrams(const rig& r, clock_type::duration hold);

struct viewers_result {
  size_t opened = 0;  // viewers that never read
  size_t images = 0;  // large images sent before them
};
// viewers viewers that never read, each opened after a new image of
// image_size bytes (sent by a sender of the attack's own); held for hold.
viewers_result stalledViewersAfterLargeImages(const rig& r, size_t viewers, size_t image_size,
                                              clock_type::duration hold);

struct limit_result {
  size_t opened = 0;             // viewers that never read
  bool stats_answered = false;   // /stats.json answered while they were held
  bool camera_admitted = false;  // a new TCP camera's image was taken meanwhile
  bool file_written = false;     // the -o file was written meanwhile
};
// viewers viewers that never read (more than the receiver's descriptor limit
// allows), then, while they are held, a request for /stats.json, a new TCP
// camera and a look at the -o file.
limit_result viewersUpToTheLimit(const rig& r, size_t viewers, clock_type::duration hold);

struct stall_result {
  bool sent = false;
  size_t size = 0;  // of the image
  int port = 0;     // the sender's local port, as the receiver names it
};
// One image over a connection of its own, paused for stall in the middle of
// a record.
stall_result stallInARecord(const rig& r, clock_type::duration stall);

// Whether /stats.json shows the TCP sender from local port port with
// images complete images and the last one of size bytes.
bool statsShowImage(const rig& r, int port, size_t images, size_t size);

}  // namespace hostile
