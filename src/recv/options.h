#pragma once

// camcast-recv's command line.

#include <chrono>
#include <cstdint>
#include <string>

#include "recv/core/cameras.h"
#include "recv/core/memory_budget.h"
#include "recv/http/http.h"
#include "recv/store/files.h"
#include "recv/ingest/listeners.h"
#include "recv/ingest/reassembly.h"
#include "recv/ingest/sender_filter.h"
#include "recv/core/result.h"

namespace camcast::recv {

struct recv_options {
  listen_options listen;
  reassembly_limits limits;
  camera_options cameras;
  // -o, -d and -k (the settings part of it: output, directory, keep).
  file_outputs files;
  // --http and the HTTP bounds (address, port, credentials_file,
  // write_timeout, max_connections); main adds what is not a setting.
  http_options http;
  bool serve_http = true;                              // --no-http: false
  uint64_t max_memory = memory_budget::kDefaultLimit;  // images held for viewers and in reassembly
  std::vector<network> allow;  // --allow: senders only from these; empty: any
  bool only_named = false;     // senders only from the --name addresses
  bool quiet = false;
  bool help = false;  // --help: print usageText() and do nothing else
};

// Fills o from the command line; fails with a one-line message on a bad one.
result<> parseOptions(int argc, char** argv, recv_options& o);

// What --help prints.
const char* usageText();

}  // namespace camcast::recv
