// The state of the emulated capture driver, shared by the files that emulate
// it: device.cpp (descriptors and the state's lifetime), requests.cpp (the
// requests and format negotiation), buffers.cpp (buffers, read() and mapped
// memory), timing.cpp (when frames are due, readiness, waits) and trace.cpp
// (fault injection and the trace). Internal to those files.
#pragma once

#include <linux/videodev2.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mjpeg.h"
#include "vcam.h"

namespace vcam {

// --- faults and trace (trace.cpp) ---------------------------------------------

// VCAM_FAIL's rules and the calls counted against them.
class fault_plan {
 public:
  // Takes the rules of `c`; the counts start again when VCAM_FAIL changed.
  void configure(const config& c);
  // Counts one call of `name`: the errno to inject, or 0.
  int next(const char* name);

 private:
  std::vector<fault_rule> rules_;
  std::map<std::string, uint64_t> calls_;
  std::string counted_text_;
  bool configured_ = false;
};

// The VCAM_TRACE file.
class trace_log {
 public:
  // Opens the file named `path` (kept open while the name stays the same);
  // false, with errno set and a message on stderr, when it cannot be opened.
  bool open(const std::string& path);
  // One line, one write: lines of several processes appending never mix.
  void line(const std::string& what, const std::string& result) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// The request's name as the trace and VCAM_FAIL use it, or nullptr.
const char* request_name(unsigned long request);
// "NAME key=value ..." for the trace; `arg` may be null.
std::string describe(unsigned long request, const char* name, const void* arg);
std::string open_flags_text(int flags);
// The trace's result: the number, or the errno name when result < 0.
std::string result_text(long result, int error);

// --- timing (timing.cpp) --------------------------------------------------------

// When frames are due and how many have been handed out.
class frame_clock {
 public:
  // A new stream: the first frame is due one period from now.
  void start(const config& c, int64_t now);
  // A frame was handed out; the next one is due a period later.
  void taken(const config& c, int64_t now);
  bool due(int64_t now) const { return now >= next_due_; }
  int64_t next_due() const { return next_due_; }
  uint32_t sequence() const { return sequence_; }
  void reset() { *this = frame_clock{}; }

 private:
  int64_t next_due_ = 0;  // monotonic ns
  uint32_t sequence_ = 0;
  uint64_t delivered_ = 0;
};

bool nonblocking(int fd);

// --- buffers (buffers.cpp) ------------------------------------------------------

struct buffer {
  uint32_t length = 0;        // MMAP: the driver's size; USERPTR: sizeimage when requested
  int memfd = -1;             // MMAP only
  uint8_t* memory = nullptr;  // vcam's own mapping of memfd
  uint32_t offset = 0;
  bool queued = false;
  unsigned long userptr = 0;  // USERPTR: as queued
  uint32_t user_length = 0;
  uint32_t user_maps = 0;  // mappings the program holds
};

// The buffers of the streaming methods, their queue and the program's
// mappings of them.
class buffer_queue {
 public:
  // V4L2_MEMORY_MMAP or _USERPTR, 0 while no buffers exist.
  uint32_t memory() const { return memory_; }
  uint32_t count() const { return static_cast<uint32_t>(buffers_.size()); }
  bool empty() const { return buffers_.empty(); }
  bool has_queued() const { return !queue_.empty(); }
  const buffer& at(uint32_t index) const { return buffers_[index]; }

  // `count` buffers of `length` bytes; false with errno ENOMEM.
  bool allocate(uint32_t memory, uint32_t count, uint32_t length);
  // Frees the buffers; the program's mappings stay valid on their own.
  void release();
  // Queues buffer `index` (USERPTR: with the program's memory).
  void enqueue(uint32_t index, unsigned long userptr, uint32_t user_length);
  // The oldest queued buffer; has_queued() must hold.
  uint32_t oldest() const { return queue_.front(); }
  void dequeue_oldest();
  void unqueue_all();
  // Describes buffer `index` as QUERYBUF, QBUF and DQBUF answer.
  void describe(v4l2_buffer* b, uint32_t index) const;

  // The program maps the buffer at `offset`: MAP_FAILED with errno on failure.
  void* map(void* addr, size_t length, int prot, int flags, off_t offset);
  // Whether `addr` is the program's mapping of a buffer, and that buffer's offset.
  bool is_mapping(void* addr, uint32_t& offset) const;
  // The program unmapped `addr`.
  void unmapped(void* addr);

 private:
  uint32_t memory_ = 0;
  std::vector<buffer> buffers_;
  std::deque<uint32_t> queue_;  // queued buffer indices, oldest first
  struct user_mapping {
    void* address;
    uint32_t index;
    uint32_t offset;
  };
  std::vector<user_mapping> mappings_;
};

// The frames of the current format: the picture (bars or scene) in a raw
// format, or its Motion-JPEG encoding, with the counter and the latency stamp.
class frame_maker {
 public:
  // Takes the picture settings of `c` (VCAM_PATTERN, VCAM_MJPEG_*, VCAM_STAMP).
  void configure(const config& c);
  // Motion-JPEG: encodes the loop of frames for format f, unless it is ready.
  void prepare(const v4l2_pix_format& f);
  // Writes frame `sequence` of format `f` into `out`, which holds `capacity`
  // bytes, and returns its bytesused: sizeimage for a raw format, the frame's
  // own size for Motion-JPEG (which VCAM_MJPEG_BAD may spoil, even beyond the
  // capacity). With a stamp file (VCAM_STAMP), the latency stamp too; due_ns
  // is when the frame became due, for that file.
  uint32_t make(uint8_t* out, uint32_t capacity, const v4l2_pix_format& f, uint32_t sequence,
                int64_t due_ns);
  // The frame in vcam's own memory (sizeimage bytes), for copying into the program's.
  const uint8_t* scratch(const v4l2_pix_format& f, uint32_t sequence, int64_t due_ns,
                         uint32_t& bytesused);

 private:
  uint32_t make_mjpeg(uint8_t* out, uint32_t capacity, const v4l2_pix_format& f, uint32_t sequence,
                      int64_t due_ns);

  std::string stamp_file_;
  bool scene_ = false;
  int quality_ = 80;
  bool dht_ = true;
  uint32_t pad_ = 0;
  std::vector<std::pair<uint64_t, mjpeg_fault>> bad_;
  std::vector<uint8_t> bars_;  // the shared part of every frame of the bars
  std::vector<uint8_t> scratch_;
  uint32_t format_ = 0, width_ = 0, height_ = 0, pitch_ = 0;
  mjpeg_loop loop_;
};

// --- the device -------------------------------------------------------------------

// One open of the device; dup'ed descriptors share it.
struct open_file {
  bool signalled = false;  // its eventfd is readable
  uint32_t priority = V4L2_PRIORITY_DEFAULT;
};

struct device_state {
  // Beside the state and never destroyed with it: calls arrive after static
  // destructors have run.
  std::mutex lock;
  // Wakes a blocking dequeue when the state changes (a buffer queued, the
  // stream stopped, the buffers released).
  std::condition_variable changed;

  config cfg;
  // Open descriptors of the device and the open file (eventfd) each refers
  // to: dup'ed descriptors share one eventfd counter.
  std::map<int, int> fds;
  std::map<int, open_file> files;
  int next_file = 0;

  v4l2_pix_format fmt{};
  v4l2_rect crop{};
  buffer_queue buffers;
  // The open file that owns the buffers or the read() stream, as with a
  // driver's queue: other files get EBUSY. -1: none.
  int owner = -1;
  bool waiting_in_dqbuf = false;
  bool streaming = false;
  bool fileio = false;  // read() has started the stream
  frame_clock clock;
  frame_maker frames;

  uint64_t waits = 0;
  uint64_t dequeues = 0;
  uint64_t userptr_dequeues = 0;
  bool spurious_pending = false;

  fault_plan faults;
  trace_log trace;

  // device.cpp
  bool has_fd(int fd) const { return fds.count(fd) != 0; }
  // The open file behind device descriptor fd.
  int file_of(int fd) const { return fds.at(fd); }
  // Back to the state after open: the default format, no buffers, no stream.
  void reset();
  // Stops the stream and frees the buffers, as closing the owner does.
  void release_queue();
  // True when another file than `file` owns the buffers or the read() stream.
  bool busy_for(int file) const { return owner >= 0 && owner != file; }
  // The highest priority of all open files, as G_PRIORITY reports it.
  uint32_t max_priority() const;
  // Forgets descriptor fd; the device is released with its last descriptor.
  void drop_fd(int fd);

  // timing.cpp
  bool stream_active() const { return streaming || fileio; }
  // A frame can be handed out once it is due and, when streaming, a buffer waits for it.
  bool frame_ready(int64_t now) const;
  // A frame will come without the program's help.
  bool frame_coming() const { return stream_active() && !(streaming && !buffers.has_queued()); }
  void start_stream(int64_t now);
  // Sets every descriptor's readiness from the state.
  void refresh_readiness();
  // Sleeps, unlocked, until the next frame is due or, when none can come
  // without the program's help, until another thread changes the state.
  void wait_for_frame(std::unique_lock<std::mutex>& held);

  // requests.cpp
  // Fits a format into what the device offers, as S_FMT and TRY_FMT do.
  void negotiate(v4l2_pix_format& p) const;
  bool offered(uint32_t fourcc) const;
  int handle(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& held);

  // buffers.cpp
  int reqbufs(int file, v4l2_requestbuffers* r);
  int querybuf(v4l2_buffer* b);
  int qbuf(int file, v4l2_buffer* b);
  int dqbuf(int fd, v4l2_buffer* b, std::unique_lock<std::mutex>& held);
  int streamon(int file, const int* type);
  int streamoff(int file, const int* type);
};

// Never destroyed: programs close descriptors and unmap memory after static
// destructors have run, and every such call looks the device up.
device_state& dev();

// Sets errno and returns -1, as a failing libc call does.
inline int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace vcam
