// camcast-recv: receives camcast's fragments over UDP and TCP, joins them into
// JPEG images and hands every complete image to the files and the HTTP view.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <stdexcept>

#include "recv/console.h"
#include "recv/files.h"
#ifdef CAMCAST_RECV_HTTP
#include "recv/http.h"
#endif
#include "recv/hub.h"
#include "recv/listeners.h"
#include "recv/options.h"
#include "recv/reassembly.h"
#include "recv/stats.h"

namespace rcv = camcast::recv;

namespace {

namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

rcv::recv_options options;
rcv::reassembly_state reassembly;
rcv::image_hub hub;
rcv::file_outputs files;
// Declared after the hub, so that it goes first at exit: the handlers it still
// holds leave the hub as they go. The listeners' sockets go before it.
asio::io_context io(1);
rcv::listeners_state listeners;

struct ticker_state {
  clock_type::time_point next_status{};
  std::string last_plain;  // what the last plain status line said
};
ticker_state ticker;

// Quiet senders' images are finished here, and the status line kept fresh:
// redrawn twice a second on a terminal, a plain line every 10 s otherwise
// (and only when something changed).
void tick(asio::steady_timer& timer, clock_type::duration period) {
  timer.expires_after(period);
  timer.async_wait([&timer, period](boost::system::error_code ec) {
    if (ec) return;
    const auto now = clock_type::now();
    rcv::reassemblyExpire(reassembly, now);
    if (!options.quiet && now >= ticker.next_status) {
      const std::string line = rcv::statusLine(reassembly, now);
      if (rcv::console.tty) {
        rcv::consoleStatus(line);
        ticker.next_status = now + std::chrono::milliseconds(500);
      } else {
        if (line != ticker.last_plain) rcv::consoleStatus(line);
        ticker.last_plain = line;
        ticker.next_status = now + std::chrono::seconds(10);
      }
    }
    tick(timer, period);
  });
}

}  // namespace

int main(int argc, char** argv) {
  rcv::parseOptions(argc, argv, options);
  rcv::consoleInit(options.quiet);
  // A viewer that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  reassembly.limits = options.limits;
  reassembly.hub = &hub;
  reassembly.note = [](const std::string& text) { rcv::consoleNote(text); };
  rcv::reassemblyReset(reassembly, clock_type::now());

  files.output = options.output;
  files.directory = options.directory;
  files.keep = options.keep;
  std::string error;
  if (!rcv::filesOpen(files, error)) {
    rcv::consoleError(error);
    return 1;
  }
  if (!files.output.empty() || !files.directory.empty())
    hub.subscribe([](const rcv::published_image& image) { rcv::filesWrite(files, image); });
  hub.stats_json = [] { return rcv::statsJson(reassembly, clock_type::now()); };

  if (!rcv::listenersStart(io, options.listen, reassembly, listeners, error)) {
    rcv::consoleError(error);
    return 1;
  }
  std::string where;
  for (const auto& w : listeners.where) where += (where.empty() ? "" : ", ") + w;
#ifdef CAMCAST_RECV_HTTP
  if (options.http) {
    rcv::http_options h;
    h.address = options.http_address;
    h.port = options.http_port;
    h.credentials_file = options.http_credentials;
    try {
      rcv::http_start(io, h, hub);
    } catch (const std::runtime_error& e) {
      rcv::consoleError(e.what());
      return 1;
    }
    const bool v6 = h.address.find(':') != std::string::npos;
    where += std::string(", http://") + (v6 ? "[" + h.address + "]" : h.address) + ":" +
             std::to_string(rcv::http_bound_port()) + "/";
  }
#else
  if (options.http) rcv::consoleMessage("this build has no HTTP server");
#endif
  rcv::consoleMessage("listening on " + where);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](boost::system::error_code, int) { io.stop(); });

  const auto quiet = std::chrono::duration_cast<clock_type::duration>(options.limits.quiet_time);
  const auto period = std::clamp<clock_type::duration>(quiet / 4, std::chrono::milliseconds(1),
                                                       std::chrono::milliseconds(50));
  asio::steady_timer timer(io);
  tick(timer, period);

  io.run();

  rcv::listenersStop(listeners);
  rcv::consoleFinish();
  rcv::consoleMessage("stopped; " + rcv::statusLine(reassembly, clock_type::now()));
  return 0;
}
