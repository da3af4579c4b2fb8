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

struct snapshots_result {
  size_t opened = 0;  // snapshot requests that were never read
  size_t images = 0;  // large images sent before them
};
// clients requests for /snapshot.jpg whose answers are never read, each
// after a new image of image_size bytes (sent by a sender of the attack's
// own from the camera's address, so that the snapshot is that image); held
// for hold.
snapshots_result stalledSnapshotsAfterLargeImages(const rig& r, size_t clients, size_t image_size,
                                                  clock_type::duration hold);

struct crowd_result {
  size_t senders = 0;  // that delivered images throughout
  size_t images = 0;   // that they sent
};
// senders UDP senders, each from a source address of its own (127.1.0.x),
// each sending a 300-byte image every period, for span.
crowd_result udpCrowd(const rig& r, size_t senders, clock_type::duration period,
                      clock_type::duration span);
// addresses addresses (127.1.1.x) holding per_address TCP connections each,
// every connection sending a 300-byte image every period, for span.
crowd_result tcpCrowd(const rig& r, size_t addresses, size_t per_address,
                      clock_type::duration period, clock_type::duration span);

struct stranger_result {
  size_t datagrams = 0;           // whole one-fragment images sent over UDP
  size_t connections = 0;         // TCP connections that sent an image
  size_t closed_by_receiver = 0;  // of which the receiver had closed by the end
};
// From each of the sources (127.a.b.c), one one-fragment image over UDP and
// one over a TCP connection of its own, held until the receiver closes it
// (1 s at most).
stranger_result strangers(const rig& r, const std::vector<uint32_t>& sources);

struct half_sent_result {
  size_t opened = 0;              // connections with half a request sent
  size_t closed_by_receiver = 0;  // of which the receiver had closed by the end
  bool viewer_served = false;     // a new viewer got its first image meanwhile
  double viewer_wait = 0;         // seconds from its connect to that image
  bool stats_answered = false;    // and /stats.json was answered
};
// requests connections from source (127.a.b.c), each sending a request
// line and one header but never the empty line that ends the request; while
// they are open, a new viewer (from 127.0.0.1) and a request for
// /stats.json. They are held for hold.
half_sent_result halfSentRequests(const rig& r, uint32_t source, size_t requests,
                                  clock_type::duration hold);

struct churn_result {
  size_t rounds = 0;
  size_t cameras = 0;  // new addresses in all
  size_t images = 0;   // sent
};
// rounds rounds of per_round new addresses (127.2.R.x), each sending
// images one-datagram images of image_size bytes (8500 at most) over UDP;
// between rounds a pause of pause, long enough for the round's cameras to
// go offline.
churn_result camerasComeAndGo(const rig& r, size_t rounds, size_t per_round, size_t images,
                              size_t image_size, clock_type::duration pause);

// Cut-off images: one over a TCP connection closed in the middle of its
// first record, and one from a UDP sender that is forgotten with its image
// half done (others that never finish an image push it out of a table of
// max_senders UDP senders). Returns the images begun and never finished.
size_t cutOffImages(const rig& r, size_t max_senders);

// The number at "name": in a JSON document (its first occurrence after
// from), or -1.
long long jsonNumberAt(const std::string& json, const std::string& name, size_t from = 0);

}  // namespace hostile
