/*
 * Parses a multipart HTTP answer incrementally and runs that parser on a live loopback connection.
 * Received bytes pass from the socket loop in run() through feed() to step(), a state machine that
 * consumes its buffer from the front and emits a part when the delimiter after it arrives. The
 * viewer's thread moves finished parts into a store under lock_, which waitParts(), parts() and
 * takeParts() read from other threads. start() sets all this up again after stopping an earlier
 * run, and stop() joins the thread before closing the socket.
 */
#include "support/mjpeg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace support {

namespace {

using clock_type = std::chrono::steady_clock;

// A response head or a part's headers beyond this is not camcast-recv's.
constexpr size_t kHeadMax = 64 * 1024;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trimmed(const std::string& s) {
  size_t from = 0, to = s.size();
  while (from < to && (s[from] == ' ' || s[from] == '\t')) ++from;
  while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t')) --to;
  return s.substr(from, to - from);
}

// "Name: value" lines, separated by CRLF, into lower-case names.
std::map<std::string, std::string> headerLines(std::string_view text) {
  std::map<std::string, std::string> headers;
  while (!text.empty()) {
    // A last line without CRLF makes find return npos; min turns that into the rest of the text,
    // and the clamp below keeps remove_prefix within it.
    const size_t end = std::min(text.find("\r\n"), text.size());
    const std::string line(text.substr(0, end));
    text.remove_prefix(std::min(end + 2, text.size()));
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
      headers[lower(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
  }
  return headers;
}

// The boundary parameter of a multipart Content-Type, unquoted; "" when none.
std::string boundaryOf(const std::string& content_type) {
  // The lower-case copy only serves the search: boundaries are case-sensitive, so the value is cut
  // from the original at the same offset, 9 characters past the start of boundary=.
  const std::string type = lower(content_type);
  if (type.rfind("multipart/", 0) != 0) return "";
  const size_t at = type.find("boundary=");
  if (at == std::string::npos) return "";
  std::string value = content_type.substr(at + 9);
  value = trimmed(value.substr(0, value.find(';')));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

// Returns false so that step() can end with return fail(...), which also stops the loop in feed();
// that then sees the failed state and reports it.
bool mjpeg_reader::fail(const std::string& why) {
  state_ = state::failed;
  error_ = why;
  buffer_.clear();
  return false;
}

bool mjpeg_reader::feed(std::string_view bytes, std::vector<mjpeg_part>& done,
                        clock_type::time_point when) {
  if (state_ == state::failed) return false;
  if (state_ == state::closed) return true;
  buffer_.append(bytes);
  while (step(done, when)) {
  }
  return state_ != state::failed;
}

// One step of the stream; false when it needs more bytes (or has failed).
bool mjpeg_reader::step(std::vector<mjpeg_part>& done, clock_type::time_point when) {
  switch (state_) {
    case state::head: {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buffer_.size() > kHeadMax) return fail("no end of the response head");
        return false;
      }
      // The copy keeps the CRLF of the last line, so the search for the end of the status line
      // succeeds even when no header follows it.
      const std::string head = buffer_.substr(0, end + 2);
      buffer_.erase(0, end + 4);
      // The status code starts at offset 9: HTTP/1.1 200 is 12 characters, the least that holds
      // all three digits.
      if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12)
        return fail("not an HTTP response: " + head.substr(0, head.find("\r\n")));
      status_ = std::atoi(head.c_str() + 9);
      headers_ = headerLines(std::string_view(head).substr(head.find("\r\n") + 2));
      if (status_ != 200) return fail("status " + std::to_string(status_));
      boundary_ = boundaryOf(headers_["content-type"]);
      if (boundary_.empty())
        return fail("not a multipart answer: Content-Type " + headers_["content-type"]);
      // The CRLF before a boundary belongs to the framing, so it is left out of the body and its
      // size.
      delimiter_ = "\r\n--" + boundary_;
      state_ = state::preamble;
      return true;
    }
    case state::preamble: {
      // The first boundary line may open the body without a CRLF before it.
      const std::string first = "--" + boundary_;
      const size_t at = buffer_.find(first);
      if (at == std::string::npos) {
        if (buffer_.size() > kHeadMax) return fail("no first boundary");
        return false;
      }
      buffer_.erase(0, at + first.size());
      state_ = state::after_boundary;
      return true;
    }
    case state::after_boundary:
      if (buffer_.size() < 2) return false;
      if (buffer_.compare(0, 2, "--") == 0) {
        state_ = state::closed;
        buffer_.clear();
        return false;
      }
      if (buffer_.compare(0, 2, "\r\n") != 0) return fail("no line end after a boundary");
      buffer_.erase(0, 2);
      part_ = {};
      state_ = state::part_head;
      return true;
    case state::part_head: {
      // Headers end with an empty line; a part may have none.
      const size_t end = buffer_.rfind("\r\n", 0) == 0 ? 0 : buffer_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buffer_.size() > kHeadMax) return fail("no end of a part's headers");
        return false;
      }
      part_.headers = headerLines(std::string_view(buffer_).substr(0, end));
      // With no headers only the empty line's 2 bytes go; otherwise the 4 that end the last header
      // and the block.
      buffer_.erase(0, end == 0 ? 2 : end + 4);
      state_ = state::body;
      return true;
    }
    case state::body: {
      const size_t at = buffer_.find(delimiter_);
      // Short of the delimiter, all but its length less one are surely body.
      const size_t take = at != std::string::npos ? at
                          : buffer_.size() >= delimiter_.size()
                              ? buffer_.size() - (delimiter_.size() - 1)
                              : 0;
      // With a 10-byte delimiter and 100 bytes buffered without a match, 91 are taken and 9 stay,
      // since they may be the start of a delimiter split between reads.
      part_.size += take;
      if (part_.kept && part_.size <= keep_max_) {
        part_.body.append(buffer_, 0, take);
      } else if (part_.kept) {
        // size goes on counting after the body is given up; the swap frees its memory, which
        // clear() need not do.
        part_.kept = false;
        std::string().swap(part_.body);
      }
      if (at == std::string::npos) {
        buffer_.erase(0, take);
        return false;
      }
      buffer_.erase(0, at + delimiter_.size());
      part_.when = when;
      done.push_back(std::move(part_));
      part_ = {};
      state_ = state::after_boundary;
      return true;
    }
    case state::closed:
    case state::failed: return false;
  }
  return false;
}

mjpeg_viewer::~mjpeg_viewer() { stop(); }

bool mjpeg_viewer::start(int port, const std::string& path, std::string& why, options o) {
  // The old thread has to be gone first: the members below are reset without the lock.
  stop();
  stop_ = false;
  options_ = std::move(o);
  parts_.clear();
  error_.clear();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    why = "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    why = std::string("cannot send the request: ") + std::strerror(errno);
    close(fd_);
    fd_ = -1;
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void mjpeg_viewer::run() {
  mjpeg_reader reader(options_.keep_max);
  std::vector<char> buffer(1 << 16);
  std::vector<mjpeg_part> done;
  const auto give_up = clock_type::now() + options_.limit;
  while (!stop_ && clock_type::now() < give_up) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A close by the peer or a receive error ends the loop with error_ left empty.
    if (n <= 0) break;
    const auto now = clock_type::now();
    done.clear();
    const bool ok = reader.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), done, now);
    // Parts completed before a framing error are still delivered. on_part runs first, because
    // storing moves the part away, and outside the lock, so it may call parts().
    for (auto& part : done) {
      if (options_.on_part) options_.on_part(part);
      if (options_.store) {
        std::lock_guard g(lock_);
        parts_.push_back(std::move(part));
      }
    }
    if (!ok) {
      std::lock_guard g(lock_);
      error_ = reader.error();
      break;
    }
  }
}

void mjpeg_viewer::stop() {
  stop_ = true;
  // Joining before the close keeps run() from polling a closed descriptor, or another file that
  // got its number.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Counts what the store holds now, so parts removed by takeParts() no longer count; a stream that
// has ended is not noticed, and the whole limit passes.
bool mjpeg_viewer::waitParts(size_t count, std::chrono::milliseconds limit) {
  const auto until = clock_type::now() + limit;
  for (;;) {
    {
      std::lock_guard g(lock_);
      if (parts_.size() >= count) return true;
    }
    if (clock_type::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<mjpeg_part> mjpeg_viewer::parts() {
  std::lock_guard g(lock_);
  return parts_;
}

std::vector<mjpeg_part> mjpeg_viewer::takeParts() {
  std::lock_guard g(lock_);
  std::vector<mjpeg_part> out = std::move(parts_);
  parts_.clear();
  return out;
}

std::string mjpeg_viewer::error() {
  std::lock_guard g(lock_);
  return error_;
}

std::vector<std::string> mjpegImages(int port, const std::string& path, size_t count,
                                     std::chrono::milliseconds limit) {
  std::vector<std::string> images;
  mjpeg_viewer viewer;
  std::string why;
  if (!viewer.start(port, path, why)) return images;
  // Waiting for one more part each time gives every part its own limit; a stall ends the loop and
  // leaves the earlier ones.
  for (size_t n = 1; n <= count && viewer.waitParts(n, limit); ++n) {
  }
  viewer.stop();
  for (auto& part : viewer.takeParts())
    if (images.size() < count) images.push_back(std::move(part.body));
  return images;
}

}  // namespace support
