// Fault injection (VCAM_FAIL) and the trace (VCAM_TRACE): the names of the
// requests, the key fields of each line, and the file the lines go to.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device.h"

namespace vcam {

namespace {

// Turns V4L2 request numbers into names, decides from numbered rules whether a call is to fail,
// and formats and appends the trace's text. One table serves both directions: number to name for
// the trace, and name to yes or no for checking a setting. The fault rules take effect only once
// configure has copied them in, and next then counts calls per name against them. Trace text is
// built by describe, open_flags_text and result_text, and line writes it only while open has left
// a valid descriptor.
struct named_request {
  unsigned long request;
  const char* name;
};

// The # operator takes the argument before macro expansion, so the string keeps the spelling
// VIDIOC_... while the first member becomes the number.
#define REQ(x) \
  { x, #x }
const named_request request_names[] = {
    REQ(VIDIOC_QUERYCAP),
    REQ(VIDIOC_ENUM_FMT),
    REQ(VIDIOC_G_FMT),
    REQ(VIDIOC_S_FMT),
    REQ(VIDIOC_REQBUFS),
    REQ(VIDIOC_QUERYBUF),
    REQ(VIDIOC_G_FBUF),
    REQ(VIDIOC_S_FBUF),
    REQ(VIDIOC_OVERLAY),
    REQ(VIDIOC_QBUF),
    REQ(VIDIOC_EXPBUF),
    REQ(VIDIOC_DQBUF),
    REQ(VIDIOC_STREAMON),
    REQ(VIDIOC_STREAMOFF),
    REQ(VIDIOC_G_PARM),
    REQ(VIDIOC_S_PARM),
    REQ(VIDIOC_G_STD),
    REQ(VIDIOC_S_STD),
    REQ(VIDIOC_ENUMSTD),
    REQ(VIDIOC_ENUMINPUT),
    REQ(VIDIOC_G_CTRL),
    REQ(VIDIOC_S_CTRL),
    REQ(VIDIOC_G_TUNER),
    REQ(VIDIOC_S_TUNER),
    REQ(VIDIOC_G_AUDIO),
    REQ(VIDIOC_S_AUDIO),
    REQ(VIDIOC_QUERYCTRL),
    REQ(VIDIOC_QUERYMENU),
    REQ(VIDIOC_G_INPUT),
    REQ(VIDIOC_S_INPUT),
    REQ(VIDIOC_G_EDID),
    REQ(VIDIOC_S_EDID),
    REQ(VIDIOC_G_OUTPUT),
    REQ(VIDIOC_S_OUTPUT),
    REQ(VIDIOC_ENUMOUTPUT),
    REQ(VIDIOC_G_AUDOUT),
    REQ(VIDIOC_S_AUDOUT),
    REQ(VIDIOC_G_MODULATOR),
    REQ(VIDIOC_S_MODULATOR),
    REQ(VIDIOC_G_FREQUENCY),
    REQ(VIDIOC_S_FREQUENCY),
    REQ(VIDIOC_CROPCAP),
    REQ(VIDIOC_G_CROP),
    REQ(VIDIOC_S_CROP),
    REQ(VIDIOC_G_JPEGCOMP),
    REQ(VIDIOC_S_JPEGCOMP),
    REQ(VIDIOC_QUERYSTD),
    REQ(VIDIOC_TRY_FMT),
    REQ(VIDIOC_ENUMAUDIO),
    REQ(VIDIOC_ENUMAUDOUT),
    REQ(VIDIOC_G_PRIORITY),
    REQ(VIDIOC_S_PRIORITY),
    REQ(VIDIOC_G_SLICED_VBI_CAP),
    REQ(VIDIOC_LOG_STATUS),
    REQ(VIDIOC_G_EXT_CTRLS),
    REQ(VIDIOC_S_EXT_CTRLS),
    REQ(VIDIOC_TRY_EXT_CTRLS),
    REQ(VIDIOC_ENUM_FRAMESIZES),
    REQ(VIDIOC_ENUM_FRAMEINTERVALS),
    REQ(VIDIOC_G_ENC_INDEX),
    REQ(VIDIOC_ENCODER_CMD),
    REQ(VIDIOC_TRY_ENCODER_CMD),
    REQ(VIDIOC_S_HW_FREQ_SEEK),
    REQ(VIDIOC_CREATE_BUFS),
    REQ(VIDIOC_PREPARE_BUF),
    REQ(VIDIOC_G_SELECTION),
    REQ(VIDIOC_S_SELECTION),
    REQ(VIDIOC_DECODER_CMD),
    REQ(VIDIOC_TRY_DECODER_CMD),
    REQ(VIDIOC_ENUM_DV_TIMINGS),
    REQ(VIDIOC_QUERY_DV_TIMINGS),
    REQ(VIDIOC_DV_TIMINGS_CAP),
    REQ(VIDIOC_ENUM_FREQ_BANDS),
    REQ(VIDIOC_QUERY_EXT_CTRL),
    REQ(VIDIOC_S_DV_TIMINGS),
    REQ(VIDIOC_G_DV_TIMINGS),
    REQ(VIDIOC_DQEVENT),
    REQ(VIDIOC_SUBSCRIBE_EVENT),
    REQ(VIDIOC_UNSUBSCRIBE_EVENT),
};
#undef REQ

}  // namespace

// The result points at a string literal, so it stays valid for good. An unknown request gives
// nullptr, which describe takes as the sign to print the number instead.
const char* request_name(unsigned long request) {
  for (const named_request& r : request_names)
    if (r.request == request) return r.name;
  return nullptr;
}

// Compares the whole text, case included: "VIDIOC_QBUF" matches, "QBUF" does not.
bool known_request_name(const std::string& name) {
  for (const named_request& r : request_names)
    if (name == r.name) return true;
  return false;
}

// --- faults ----------------------------------------------------------------------

void fault_plan::configure(const config& c) {
  rules_ = c.faults;
  // Counts survive a repeated configure with the same fail text, so numbering runs on across
  // opens: after two calls and a reopen, the next call is still the third. A changed text starts
  // again from one, and so does the first configure.
  if (!configured_ || c.fail_text != counted_text_) {
    calls_.clear();
    counted_text_ = c.fail_text;
  }
  configured_ = true;
}

int fault_plan::next(const char* name) {
  // Every call counts, whether or not a rule names it, and the increment comes first so that
  // numbering starts at 1.
  uint64_t n = ++calls_[name];
  // The first matching rule wins, so order matters where ranges overlap. Both ends are inclusive:
  // from=2, to=3 fails calls 2 and 3 and lets 1 and 4 through, while to=0 fails everything from
  // call 2 on.
  for (const fault_rule& r : rules_)
    if (r.name == name && n >= r.from && (r.to == 0 || n <= r.to)) return r.error;
  return 0;
}

// --- the trace -----------------------------------------------------------------------

bool trace_log::open(const std::string& path) {
  // The same path keeps its descriptor. After a failed open fd_ is -1, so asking again for that
  // path tries again.
  if (fd_ >= 0 && path_ == path) return true;
  if (fd_ >= 0) libc().close(fd_);
  fd_ = -1;
  path_ = path;
  // An empty path turns the trace off and counts as success; the old file is already closed by
  // now.
  if (path.empty()) return true;
  // O_APPEND puts each write at the current end of the file, so several processes can share one
  // trace. O_CLOEXEC keeps the descriptor out of programs started by exec.
  fd_ = libc().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) return true;
  // fprintf may change errno, so the reason for the failure is kept for the caller.
  int e = errno;
  fprintf(stderr, "vcam: cannot open VCAM_TRACE file '%s': %s\n", path.c_str(), strerror(e));
  errno = e;
  return false;
}

void trace_log::line(const std::string& what, const std::string& result) const {
  if (fd_ < 0) return;
  // The line is assembled first and goes out in a single write, so that its parts are not mixed
  // with another writer's.
  std::string text = what + " -> " + result + "\n";
  // Tracing must not disturb the errno that the traced call leaves for the program.
  int saved = errno;
  ssize_t n = write(fd_, text.data(), text.size());
  (void)n;
  errno = saved;
}

// error is looked at only for a negative result: -1 with EINVAL gives "EINVAL", 0 gives "0".
std::string result_text(long result, int error) {
  return result < 0 ? errno_name(error) : std::to_string(result);
}

// The request alone decides how arg is read, so a non-null arg must point at the type that request
// takes. A null arg leaves just the name.
std::string describe(unsigned long request, const char* name, const void* arg) {
  char keys[256] = "";
  if (arg != nullptr) {
    switch (request) {
      case VIDIOC_CROPCAP:
        snprintf(keys, sizeof keys, " type=%u", static_cast<const v4l2_cropcap*>(arg)->type);
        break;
      case VIDIOC_G_CROP:
        snprintf(keys, sizeof keys, " type=%u", static_cast<const v4l2_crop*>(arg)->type);
        break;
      case VIDIOC_S_CROP: {
        const v4l2_crop* c = static_cast<const v4l2_crop*>(arg);
        snprintf(keys, sizeof keys, " type=%u left=%d top=%d width=%u height=%u", c->type,
                 c->c.left, c->c.top, c->c.width, c->c.height);
        break;
      }
      case VIDIOC_ENUM_FMT: {
        const v4l2_fmtdesc* f = static_cast<const v4l2_fmtdesc*>(arg);
        snprintf(keys, sizeof keys, " type=%u index=%u", f->type, f->index);
        break;
      }
      case VIDIOC_G_FMT:
        snprintf(keys, sizeof keys, " type=%u", static_cast<const v4l2_format*>(arg)->type);
        break;
      case VIDIOC_S_FMT:
      case VIDIOC_TRY_FMT: {
        const v4l2_format* f = static_cast<const v4l2_format*>(arg);
        snprintf(keys, sizeof keys, " type=%u width=%u height=%u pixelformat=%s field=%u", f->type,
                 f->fmt.pix.width, f->fmt.pix.height, fourcc_text(f->fmt.pix.pixelformat).c_str(),
                 f->fmt.pix.field);
        break;
      }
      case VIDIOC_REQBUFS: {
        const v4l2_requestbuffers* r = static_cast<const v4l2_requestbuffers*>(arg);
        snprintf(keys, sizeof keys, " type=%u memory=%u count=%u", r->type, r->memory, r->count);
        break;
      }
      case VIDIOC_QUERYBUF:
      case VIDIOC_QBUF: {
        const v4l2_buffer* b = static_cast<const v4l2_buffer*>(arg);
        snprintf(keys, sizeof keys, " type=%u memory=%u index=%u", b->type, b->memory, b->index);
        break;
      }
      // No index here, unlike QBUF: the driver fills it in when it hands a buffer back.
      case VIDIOC_DQBUF: {
        const v4l2_buffer* b = static_cast<const v4l2_buffer*>(arg);
        snprintf(keys, sizeof keys, " type=%u memory=%u", b->type, b->memory);
        break;
      }
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF:
        // These two requests take a pointer to a plain int, not to a struct.
        snprintf(keys, sizeof keys, " type=%d", *static_cast<const int*>(arg));
        break;
      case VIDIOC_G_PARM:
      case VIDIOC_S_PARM:
        snprintf(keys, sizeof keys, " type=%u", static_cast<const v4l2_streamparm*>(arg)->type);
        break;
      case VIDIOC_G_SELECTION:
      case VIDIOC_S_SELECTION: {
        const v4l2_selection* sel = static_cast<const v4l2_selection*>(arg);
        snprintf(keys, sizeof keys, " type=%u target=%u", sel->type, sel->target);
        break;
      }
      case VIDIOC_S_PRIORITY:
        snprintf(keys, sizeof keys, " priority=%u", *static_cast<const uint32_t*>(arg));
        break;
      case VIDIOC_ENUMINPUT:
        snprintf(keys, sizeof keys, " index=%u", static_cast<const v4l2_input*>(arg)->index);
        break;
      case VIDIOC_ENUM_FRAMESIZES: {
        const v4l2_frmsizeenum* s = static_cast<const v4l2_frmsizeenum*>(arg);
        snprintf(keys, sizeof keys, " index=%u pixelformat=%s", s->index,
                 fourcc_text(s->pixel_format).c_str());
        break;
      }
      default: break;
    }
  }
  // Without a name the keys are dropped too, and the number is padded to eight digits: 0x1234
  // reads "ioctl request=0x00001234".
  if (name == nullptr) {
    char text[64];
    snprintf(text, sizeof text, "ioctl request=0x%08lx", request);
    return text;
  }
  return std::string(name) + keys;
}

std::string open_flags_text(int flags) {
  // The access mode is a value within a mask, not separate bits: O_RDONLY is 0 and could not be
  // found by testing a bit.
  int mode = flags & O_ACCMODE;
  std::string text = mode == O_RDONLY   ? "O_RDONLY"
                     : mode == O_WRONLY ? "O_WRONLY"
                     : mode == O_RDWR   ? "O_RDWR"
                                        : "3";
  int rest = flags & ~O_ACCMODE;
  if (rest & O_NONBLOCK) text += "|O_NONBLOCK";
  if (rest & O_CLOEXEC) text += "|O_CLOEXEC";
  // What has been named is removed, so the hex tail shows only the other flags: with 0x400 left
  // over, O_RDWR|O_NONBLOCK gives "O_RDWR|O_NONBLOCK|0x400".
  rest &= ~(O_NONBLOCK | O_CLOEXEC);
  if (rest != 0) {
    char hex[32];
    snprintf(hex, sizeof hex, "|0x%x", static_cast<unsigned>(rest));
    text += hex;
  }
  return text;
}

// Takes the device lock, which is not recursive, so the caller must not hold it. A negative
// timeout means no limit: -1 with result 1 ends in "timeout_ms=none -> 1".
void trace_wait(const char* name, int64_t timeout_ms, int result, int error) {
  device_state& d = dev();
  std::lock_guard<std::mutex> g(d.lock);
  std::string what =
      std::string(name) + " timeout_ms=" + (timeout_ms < 0 ? "none" : std::to_string(timeout_ms));
  d.trace.line(what, result_text(result, error));
}

}  // namespace vcam
