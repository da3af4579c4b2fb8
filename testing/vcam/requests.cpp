// The V4L2 requests other than the buffer ones: capabilities, formats and
// their negotiation, cropping, frame rate and inputs, and the dispatch of
// every request on the device.
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device.h"
#include "formats.h"

namespace vcam {

namespace {

// Cropping accepts the multi-planar capture type as well, as the kernel does
// for every driver.
bool crop_type(uint32_t type) {
  return type == V4L2_BUF_TYPE_VIDEO_CAPTURE || type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

void copy_name(uint8_t* to, size_t size, const char* name) {
  memset(to, 0, size);
  memcpy(to, name, std::min(strlen(name), size - 1));
}

int querycap(const device_state& d, v4l2_capability* cap) {
  memset(cap, 0, sizeof *cap);
  copy_name(cap->driver, sizeof cap->driver, "vcam");
  copy_name(cap->card, sizeof cap->card, "vcam");
  copy_name(cap->bus_info, sizeof cap->bus_info, "platform:vcam");
  // The kernel's version packing, major, minor and patch in one number: 6.1.0 is 0x060100.
  cap->version = (6u << 16) | (1u << 8);
  cap->capabilities = d.cfg.caps;
  cap->device_caps = d.cfg.device_caps;
  return 0;
}

int enum_fmt(const device_state& d, v4l2_fmtdesc* f) {
  if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index >= d.cfg.formats.size())
    return fail(EINVAL);
  uint32_t index = f->index, type = f->type, mbus = f->mbus_code;
  memset(f, 0, sizeof *f);
  f->index = index;
  f->type = type;
  f->mbus_code = mbus;
  f->pixelformat = d.cfg.formats[index];
  const format_info* info = format_of(f->pixelformat);
  if (info->kind == layout_kind::compressed) f->flags = V4L2_FMT_FLAG_COMPRESSED;
  copy_name(f->description, sizeof f->description, info->description);
  return 0;
}

// Clears the whole format union before copying p in, so p must not refer to f's own pix; do_fmt
// passes d.fmt or a local copy.
void report_format(const device_state& d, v4l2_format* f, const v4l2_pix_format& p) {
  memset(&f->fmt, 0, sizeof f->fmt);
  f->fmt.pix = p;
  // As the kernel marks every capture format: the extended fields are valid.
  f->fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
  // Only the caller's copy loses its layout here; d.fmt keeps the real bytesperline and sizeimage.
  if (d.cfg.zero_layout) {
    f->fmt.pix.bytesperline = 0;
    f->fmt.pix.sizeimage = 0;
  }
}

// G_FMT reports the stored format. S_FMT and TRY_FMT share one negotiation, which adjusts
// unsuitable values instead of refusing them, so both give the same answer for the same input;
// S_FMT alone stores it.
int do_fmt(device_state& d, unsigned long request, v4l2_format* f) {
  if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  if (request == VIDIOC_G_FMT) {
    report_format(d, f, d.fmt);
    return 0;
  }
  // Buffers in use or a running stream pin the current format. TRY_FMT stays allowed meanwhile,
  // since it changes nothing.
  if (request == VIDIOC_S_FMT && (d.buffers.memory() != 0 || d.stream_active())) return fail(EBUSY);
  v4l2_pix_format p = f->fmt.pix;
  d.negotiate(p);
  if (request == VIDIOC_S_FMT) d.fmt = p;
  report_format(d, f, p);
  return 0;
}

int cropcap(const device_state& d, v4l2_cropcap* c) {
  if (!crop_type(c->type)) return fail(EINVAL);
  uint32_t type = c->type;
  memset(c, 0, sizeof *c);
  c->type = type;
  c->bounds = v4l2_rect{0, 0, d.cfg.crop_width, d.cfg.crop_height};
  c->defrect = c->bounds;
  c->pixelaspect = v4l2_fract{1, 1};
  return 0;
}

// The rectangle clamped into the crop bounds.
v4l2_rect clamp_crop(const device_state& d, const v4l2_rect& r) {
  // Signed 64-bit values let negative offsets and unsigned sizes be compared directly. The size is
  // settled first because the furthest position depends on it: within 640x480, a 100x0 rectangle
  // at (600, -5) becomes 100x1 at (540, 0).
  int64_t bw = d.cfg.crop_width, bh = d.cfg.crop_height;
  int64_t w = std::min<int64_t>(std::max<int64_t>(r.width, 1), bw);
  int64_t h = std::min<int64_t>(std::max<int64_t>(r.height, 1), bh);
  int64_t l = std::min<int64_t>(std::max<int64_t>(r.left, 0), bw - w);
  int64_t t = std::min<int64_t>(std::max<int64_t>(r.top, 0), bh - h);
  return v4l2_rect{static_cast<int32_t>(l), static_cast<int32_t>(t), static_cast<uint32_t>(w),
                   static_cast<uint32_t>(h)};
}

int do_crop(device_state& d, unsigned long request, v4l2_crop* c) {
  if (!crop_type(c->type)) return fail(EINVAL);
  if (request == VIDIOC_G_CROP) {
    c->c = d.crop;
    return 0;
  }
  // The adjusted rectangle is not written back to c; a caller learns of it through G_CROP or
  // G_SELECTION.
  d.crop = clamp_crop(d, c->c);
  return 0;
}

// The selection API's view of the same cropping: the crop rectangle, its
// default and its bounds. There is no composing on a capture device.
int do_selection(device_state& d, unsigned long request, v4l2_selection* s) {
  if (!crop_type(s->type)) return fail(EINVAL);
  memset(s->reserved, 0, sizeof s->reserved);
  const v4l2_rect bounds{0, 0, d.cfg.crop_width, d.cfg.crop_height};
  if (request == VIDIOC_G_SELECTION) {
    switch (s->target) {
      case V4L2_SEL_TGT_CROP: s->r = d.crop; return 0;
      case V4L2_SEL_TGT_CROP_DEFAULT:
      case V4L2_SEL_TGT_CROP_BOUNDS: s->r = bounds; return 0;
      default: return fail(EINVAL);
    }
  }
  if (s->target != V4L2_SEL_TGT_CROP) return fail(EINVAL);
  v4l2_rect r = clamp_crop(d, s->r);
  // GE: not smaller than asked; LE: not larger. ERANGE when that cannot be.
  if ((s->flags & V4L2_SEL_FLAG_GE) && (r.width < s->r.width || r.height < s->r.height))
    return fail(ERANGE);
  if ((s->flags & V4L2_SEL_FLAG_LE) && (r.width > s->r.width || r.height > s->r.height))
    return fail(ERANGE);
  d.crop = r;
  s->r = r;
  return 0;
}

void fill_timeperframe(const device_state& d, v4l2_fract& t) {
  t = v4l2_fract{d.cfg.interval_num, d.cfg.interval_den};
}

// Serves S_PARM as well as G_PARM: the interval the caller asks for is overwritten with the
// configured one, and the request still succeeds.
int do_parm(const device_state& d, v4l2_streamparm* p) {
  if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
  memset(&p->parm, 0, sizeof p->parm);
  p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
  fill_timeperframe(d, p->parm.capture.timeperframe);
  p->parm.capture.readbuffers = 2;
  return 0;
}

int enum_input(v4l2_input* in) {
  if (in->index != 0) return fail(EINVAL);
  memset(in, 0, sizeof *in);
  copy_name(in->name, sizeof in->name, "Camera 0");
  in->type = V4L2_INPUT_TYPE_CAMERA;
  return 0;
}

int enum_framesizes(const device_state& d, v4l2_frmsizeenum* s) {
  if (!d.offered(s->pixel_format) || s->index != 0) return fail(EINVAL);
  uint32_t fourcc = s->pixel_format;
  memset(s, 0, sizeof *s);
  s->pixel_format = fourcc;
  const config& c = d.cfg;
  if (c.fixed_size) {
    // The size S_FMT grants in this format (rounded to its steps).
    v4l2_pix_format p{};
    p.pixelformat = fourcc;
    d.negotiate(p);
    s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
    s->discrete = v4l2_frmsize_discrete{p.width, p.height};
  } else {
    s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
    const format_info* f = format_of(fourcc);
    s->stepwise = v4l2_frmsize_stepwise{c.min_width,  c.max_width,  f->width_step,
                                        c.min_height, c.max_height, f->height_step};
  }
  return 0;
}

// A size S_FMT grants unchanged for `fourcc`.
bool size_offered(const device_state& d, uint32_t fourcc, uint32_t w, uint32_t h) {
  const config& c = d.cfg;
  const format_info* f = format_of(fourcc);
  if (c.fixed_size) {
    v4l2_pix_format p{};
    p.pixelformat = fourcc;
    d.negotiate(p);
    return w == p.width && h == p.height;
  }
  if (w % f->width_step != 0 || h % f->height_step != 0) return false;
  return w >= c.min_width && w <= c.max_width && h >= c.min_height && h <= c.max_height;
}

int enum_frameintervals(const device_state& d, v4l2_frmivalenum* f) {
  if (!d.offered(f->pixel_format) || f->index != 0) return fail(EINVAL);
  // Width and height are inputs here, and stay in the structure along with index and pixel_format;
  // only the answer and the reserved fields are written.
  if (!size_offered(d, f->pixel_format, f->width, f->height)) return fail(EINVAL);
  f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
  fill_timeperframe(d, f->discrete);
  memset(f->reserved, 0, sizeof f->reserved);
  return 0;
}

bool valid_priority(uint32_t p) {
  return p == V4L2_PRIORITY_BACKGROUND || p == V4L2_PRIORITY_INTERACTIVE ||
         p == V4L2_PRIORITY_RECORD;
}

// The requests that change the device, refused with EBUSY to a file whose
// priority is below another's, as the kernel's priority check does.
bool checks_priority(unsigned long request) {
  switch (request) {
    case VIDIOC_S_FMT:
    case VIDIOC_S_CROP:
    case VIDIOC_S_SELECTION:
    case VIDIOC_S_PARM:
    case VIDIOC_S_INPUT:
    case VIDIOC_REQBUFS:
    case VIDIOC_CREATE_BUFS:
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
    case VIDIOC_S_PRIORITY: return true;
    default: return false;
  }
}

// Requests that carry a pointer vcam reads or writes.
bool needs_argument(unsigned long request) {
  switch (request) {
    case VIDIOC_QUERYCAP:
    case VIDIOC_ENUM_FMT:
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT:
    case VIDIOC_CROPCAP:
    case VIDIOC_G_CROP:
    case VIDIOC_S_CROP:
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM:
    case VIDIOC_ENUMINPUT:
    case VIDIOC_G_INPUT:
    case VIDIOC_S_INPUT:
    case VIDIOC_ENUM_FRAMESIZES:
    case VIDIOC_ENUM_FRAMEINTERVALS:
    case VIDIOC_REQBUFS:
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF:
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
    case VIDIOC_G_PRIORITY:
    case VIDIOC_S_PRIORITY:
    case VIDIOC_G_SELECTION:
    case VIDIOC_S_SELECTION: return true;
    default: return false;
  }
}

}  // namespace

bool device_state::offered(uint32_t fourcc) const {
  return std::find(cfg.formats.begin(), cfg.formats.end(), fourcc) != cfg.formats.end();
}

void device_state::negotiate(v4l2_pix_format& p) const {
  const config& c = cfg;
  uint32_t fourcc = offered(p.pixelformat) ? p.pixelformat : c.formats.front();
  uint32_t w = p.width, h = p.height;
  if (c.fixed_size) {
    w = c.fixed_width;
    h = c.fixed_height;
  } else {
    w = std::min(std::max(w, c.min_width), c.max_width);
    h = std::min(std::max(h, c.min_height), c.max_height);
  }
  const format_info& f = *format_of(fourcc);
  w = std::max(w / f.width_step * f.width_step, f.width_step);
  h = std::max(h / f.height_step * f.height_step, f.height_step);
  v4l2_pix_format out{};
  out.width = w;
  out.height = h;
  out.pixelformat = fourcc;
  out.field = V4L2_FIELD_NONE;
  format_layout(f, w, h, c.pad, out.bytesperline, out.sizeimage);
  out.colorspace = V4L2_COLORSPACE_SRGB;
  p = out;
}

int device_state::handle(int fd, unsigned long request, void* arg,
                         std::unique_lock<std::mutex>& held) {
  const int file = file_of(fd);
  if (checks_priority(request) && files[file].priority < max_priority()) return fail(EBUSY);
  switch (request) {
    case VIDIOC_QUERYCAP: return querycap(*this, static_cast<v4l2_capability*>(arg));
    case VIDIOC_ENUM_FMT: return enum_fmt(*this, static_cast<v4l2_fmtdesc*>(arg));
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: return do_fmt(*this, request, static_cast<v4l2_format*>(arg));
    case VIDIOC_CROPCAP: return cropcap(*this, static_cast<v4l2_cropcap*>(arg));
    case VIDIOC_G_CROP:
    case VIDIOC_S_CROP: return do_crop(*this, request, static_cast<v4l2_crop*>(arg));
    case VIDIOC_G_SELECTION:
    case VIDIOC_S_SELECTION: return do_selection(*this, request, static_cast<v4l2_selection*>(arg));
    case VIDIOC_G_PRIORITY: *static_cast<uint32_t*>(arg) = max_priority(); return 0;
    case VIDIOC_S_PRIORITY: {
      uint32_t p = *static_cast<const uint32_t*>(arg);
      if (!valid_priority(p)) return fail(EINVAL);
      files[file].priority = p;
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: return do_parm(*this, static_cast<v4l2_streamparm*>(arg));
    case VIDIOC_ENUMINPUT: return enum_input(static_cast<v4l2_input*>(arg));
    case VIDIOC_G_INPUT: *static_cast<int*>(arg) = 0; return 0;
    case VIDIOC_S_INPUT: return *static_cast<int*>(arg) == 0 ? 0 : fail(EINVAL);
    case VIDIOC_ENUM_FRAMESIZES: return enum_framesizes(*this, static_cast<v4l2_frmsizeenum*>(arg));
    case VIDIOC_ENUM_FRAMEINTERVALS:
      return enum_frameintervals(*this, static_cast<v4l2_frmivalenum*>(arg));
    case VIDIOC_REQBUFS: return reqbufs(file, static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF: return querybuf(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_QBUF: return qbuf(file, static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF: return dqbuf(fd, static_cast<v4l2_buffer*>(arg), held);
    case VIDIOC_STREAMON: return streamon(file, static_cast<const int*>(arg));
    case VIDIOC_STREAMOFF: return streamoff(file, static_cast<const int*>(arg));
    default: return fail(ENOTTY);
  }
}

int device_ioctl(int fd, unsigned long wide_request, void* arg) {
  // The kernel takes the request as 32 bits: callers that pass it
  // sign-extended (0xffffffff80685600 for QUERYCAP) mean the same request.
  const unsigned long request = static_cast<uint32_t>(wide_request);
  device_state& d = dev();
  std::unique_lock<std::mutex> held(d.lock);
  const char* name = request_name(request);
  bool needs = needs_argument(request);
  std::string what = describe(request, name, needs ? arg : nullptr);
  if (needs && arg == nullptr) {
    d.trace.line(what, "EFAULT");
    return fail(EFAULT);
  }
  if (name != nullptr) {
    if (int e = d.faults.next(name)) {
      d.trace.line(what, errno_name(e));
      return fail(e);
    }
  }
  int r = d.handle(fd, request, arg, held);
  int e = errno;
  d.refresh_readiness();
  d.trace.line(what, result_text(r, e));
  errno = e;
  return r;
}

}  // namespace vcam
