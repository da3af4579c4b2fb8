#pragma once

// camcast-recv's command line.

#include <chrono>
#include <cstdint>
#include <string>

#include "recv/core/cameras.h"
#include "recv/store/files.h"
#include "recv/ingest/listeners.h"
#include "recv/ingest/reassembly.h"
#include "recv/core/result.h"

namespace camcast::recv {

struct recv_options {
  listen_options listen;
  reassembly_limits limits;
  camera_options cameras;
  std::string output;
  std::string directory;
  size_t keep = 100;
  bool quiet = false;
  bool help = false;  // --help: print usageText() and do nothing else
  bool http = true;
  // What main hands to httpStart as its http_options.
  std::string http_address = "127.0.0.1";  // exposing the view takes an explicit option
  uint16_t http_port = 8080;
  std::string http_credentials;
  size_t max_http = 256;  // HTTP connections at once, viewers included
  std::chrono::milliseconds write_timeout{
      10000};                          // an HTTP write without progress this long closes it
  uint64_t max_memory = 256ull << 20;  // images held for viewers and in reassembly
};

// Fills o from the command line; fails with a one-line message on a bad one.
result<> parseOptions(int argc, char** argv, recv_options& o);

// What --help prints.
const char* usageText();

}  // namespace camcast::recv
