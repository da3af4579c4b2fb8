// camcast-recv: receives camcast's fragments over UDP and TCP, joins them into
// JPEG images and hands every complete image to the files and the HTTP view.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

#include "recv/core/console.h"
#include "recv/descriptors.h"
#include "recv/core/json.h"
#include "recv/store/file_stats.h"
#include "recv/store/file_writer.h"
#include "recv/store/files.h"
#include "recv/http/http.h"
#include "recv/core/hub.h"
#include "recv/ingest/listeners.h"
#include "recv/ingest/metrics.h"
#include "recv/core/memory_budget.h"
#include "recv/options.h"
#include "recv/ingest/reassembly.h"
#include "recv/ingest/stats.h"

namespace rcv = camcast::recv;

namespace {

namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

struct ticker_state {
  clock_type::time_point next_status{};
  clock_type::time_point next_sweep{};
  std::string last_plain;  // what the last plain status line said
};

// Everything the receiver holds while it runs, owned by main. Members go in
// the reverse of this order: the io_context before the hub and the budget,
// since the HTTP handlers it still holds leave them as they go; the
// listeners' sockets before the io_context that they were opened on.
struct receiver {
  rcv::recv_options options;
  rcv::console_state console;
  rcv::memory_budget budget;
  rcv::image_hub hub;
  rcv::reassembly_state reassembly;
  rcv::file_outputs files;
  // Writes files on a thread of its own; stopped once io has stopped, before
  // io goes (what it posts to io is then never run).
  std::unique_ptr<rcv::file_writer> writer;
  ticker_state ticker;
  asio::io_context io{1};
  rcv::listeners_state listeners;
};

// Quiet senders' images are finished here, and the status line kept fresh:
// redrawn twice a second on a terminal, a plain line every 10 s otherwise
// (and only when something changed).
void tick(receiver& rx, asio::steady_timer& timer, clock_type::duration period) {
  timer.expires_after(period);
  timer.async_wait([&rx, &timer, period](boost::system::error_code ec) {
    if (ec) return;
    const auto now = clock_type::now();
    rcv::reassemblyExpire(rx.reassembly, now);
    if (now >= rx.ticker.next_sweep) {
      rcv::listenersSweep(rx.reassembly, rx.listeners, now);
      rx.ticker.next_sweep = now + std::chrono::milliseconds(500);
    }
    if (!rx.options.quiet && now >= rx.ticker.next_status) {
      const std::string line = rcv::statusLine(rx.reassembly, now);
      if (rx.console.tty) {
        rcv::consoleStatus(rx.console, line);
        rx.ticker.next_status = now + std::chrono::milliseconds(500);
      } else {
        if (line != rx.ticker.last_plain) rcv::consoleStatus(rx.console, line);
        rx.ticker.last_plain = line;
        rx.ticker.next_status = now + std::chrono::seconds(10);
      }
    }
    tick(rx, timer, period);
  });
}

// "files": what the file writer did, for /stats.json; nothing without files.
boost::json::object filesJson(receiver& rx) {
  boost::json::object out;
  if (rx.writer) out["files"] = rcv::fileStatsJson(rx.writer->counts(), rx.files.max_disk > 0);
  return out;
}

// The images' way in: the cameras, the budget and the reassembly.
rcv::result<> startReassembly(receiver& rx) {
  rx.hub.cameras.budget = &rx.budget;
  if (rcv::result<> named = rcv::camerasInit(rx.hub.cameras, rx.options.cameras); !named)
    return named;
  rx.budget.setLimit(rx.options.max_memory);
  rx.reassembly.limits = rx.options.limits;
  rx.reassembly.filter.allow = rx.options.allow;
  rx.reassembly.filter.only_named = rx.options.only_named;
  for (const auto& n : rx.options.cameras.names) rx.reassembly.filter.named.insert(n.address);
  rx.reassembly.hub = &rx.hub;
  rx.reassembly.budget = &rx.budget;
  rx.reassembly.note = [&rx](const std::string& text) { rcv::consoleNote(rx.console, text); };
  rcv::reassemblyReset(rx.reassembly, clock_type::now());
  return rcv::done{};
}

rcv::result<> startFiles(receiver& rx) {
  rx.files = rx.options.files;
  rx.files.max_folders = 2 * rx.options.cameras.max_cameras;
  rx.files.console = &rx.console;
  if (rcv::result<> opened = rcv::filesOpen(rx.files); !opened) return opened;
  if (!rx.files.output.empty() || !rx.files.directory.empty()) {
    rx.writer = std::make_unique<rcv::file_writer>(
        rx.files, &rx.budget,
        [&rx](std::function<void()> fn) { asio::post(rx.io, std::move(fn)); });
    rx.writer->start();
    rx.hub.subscribe([&rx](const rcv::published_image& image) { rx.writer->write(image); });
    // A forgotten camera's files go with it (named cameras are never forgotten).
    rx.hub.cameras.forgotten = [&rx](const rcv::camera& c) {
      if (!c.named) rx.writer->forget(c.id);
    };
  }
  return rcv::done{};
}

// The caps on connections, below the descriptor limit (the HTTP listener,
// about to open, counted in); the ingest connections' cap goes to the sender
// table at once.
rcv::result<rcv::descriptor_plan> planConnections(receiver& rx) {
  const bool http = rx.options.serve_http;
  // The named addresses' TCP connections come on top of --max-senders.
  const size_t reserved_tcp =
      rx.options.listen.tcp ? rx.options.cameras.names.size() * rx.options.limits.max_per_address
                            : 0;
  const size_t limit = rcv::descriptorLimit();
  const rcv::descriptor_plan plan =
      rcv::planDescriptors(limit, rcv::descriptorsInUse() + (http ? 1 : 0),
                           rx.options.listen.tcp ? rx.options.limits.max_senders + reserved_tcp : 0,
                           http ? rx.options.http.max_connections : 0);
  if (!plan.enough)
    return rcv::failure{"the descriptor limit of " + std::to_string(limit) +
                        " (RLIMIT_NOFILE) leaves no room for a camera and a viewer"};
  rcv::sender_table_limits l = rx.reassembly.table.limits();
  l.max_tcp = std::min(l.max_tcp, plan.tcp_connections > reserved_tcp + 1
                                      ? plan.tcp_connections - reserved_tcp
                                      : size_t{1});
  rx.reassembly.table.setLimits(l);
  return plan;
}

// The HTTP view; gives back its URL.
rcv::result<std::string> startHttp(receiver& rx, const rcv::descriptor_plan& plan) {
  rcv::http_options h = rx.options.http;
  h.stats_json = [&rx] { return rcv::statsJson(rx.reassembly, clock_type::now(), filesJson(rx)); };
  h.camera_stats_json = [&rx](rcv::camera& c) {
    return rcv::cameraStatsJson(rx.reassembly, c, clock_type::now());
  };
  h.metrics_text = [&rx](size_t viewers, size_t connections) {
    std::string text =
        rcv::metricsText(rx.reassembly, {viewers, connections, rx.budget.used(), rx.budget.limit()},
                         clock_type::now());
    if (rx.writer) text += rcv::fileStatsMetrics(rx.writer->counts(), rx.files.max_disk > 0);
    return text;
  };
  h.console = &rx.console;
  h.max_connections = plan.http_connections;
  h.max_viewers = plan.viewers;
  h.budget = &rx.budget;
  const rcv::result<uint16_t> bound = rcv::httpStart(rx.io, h, rx.hub);
  if (!bound) return rcv::failure{bound.error};
  const bool v6 = h.address.find(':') != std::string::npos;
  return std::string("http://") + (v6 ? "[" + h.address + "]" : h.address) + ":" +
         std::to_string(bound.value) + "/";
}

// Everything in the order it needs; gives back where the receiver listens.
rcv::result<std::string> start(receiver& rx) {
  if (rcv::result<> r = startReassembly(rx); !r) return rcv::failure{r.error};
  if (rcv::result<> r = startFiles(rx); !r) return rcv::failure{r.error};
  if (rcv::result<> r =
          rcv::listenersStart(rx.io, rx.options.listen, rx.reassembly, rx.listeners, rx.console);
      !r)
    return rcv::failure{r.error};
  std::string where;
  for (const auto& w : rx.listeners.where) where += (where.empty() ? "" : ", ") + w;
  const rcv::result<rcv::descriptor_plan> plan = planConnections(rx);
  if (!plan) return rcv::failure{plan.error};
  if (rx.options.serve_http) {
    const rcv::result<std::string> url = startHttp(rx, plan.value);
    if (!url) return url;
    where += ", " + url.value;
  }
  return where;
}

int run(receiver& rx, int argc, char** argv) {
  const rcv::result<> parsed = rcv::parseOptions(argc, argv, rx.options);
  rcv::consoleInit(rx.console, rx.options.quiet);
  if (!parsed) {
    rcv::consoleError(rx.console, parsed.error);
    return 1;
  }
  if (rx.options.help) {
    std::fputs(rcv::usageText(), stdout);
    return 0;
  }
  // A viewer that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Taken before anything is started or said: a SIGTERM sent the moment the
  // receiver says it listens (as a service manager or a script may) must end
  // it cleanly, not by the signal's default action.
  asio::signal_set signals(rx.io, SIGINT, SIGTERM);
  signals.async_wait([&rx](boost::system::error_code, int) { rx.io.stop(); });
  const rcv::result<std::string> where = start(rx);
  if (!where) {
    rcv::consoleError(rx.console, where.error);
    return 1;
  }
  rcv::consoleMessage(rx.console, "listening on " + where.value);
  for (const std::string& line : rx.listeners.started) rcv::consoleMessage(rx.console, line);

  const auto quiet = std::chrono::duration_cast<clock_type::duration>(rx.options.limits.quiet_time);
  const auto period = std::clamp<clock_type::duration>(quiet / 4, std::chrono::milliseconds(1),
                                                       std::chrono::milliseconds(50));
  asio::steady_timer timer(rx.io);
  tick(rx, timer, period);
  rx.io.run();
  if (rx.writer) rx.writer->stop();  // what is queued is written first

  rcv::listenersStop(rx.listeners);
  rcv::consoleFinish(rx.console);
  rcv::consoleMessage(rx.console, "stopped; " + rcv::statusLine(rx.reassembly, clock_type::now()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  receiver rx;
  return run(rx, argc, argv);
}
