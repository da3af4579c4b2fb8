#pragma once

// camcast-recv's command line.

#include <chrono>
#include <cstdint>
#include <string>

#include "recv/files.h"
#include "recv/listeners.h"
#include "recv/reassembly.h"

namespace camcast::recv {

struct recv_options {
  listen_options listen;
  reassembly_limits limits;
  std::string output;
  std::string directory;
  size_t keep = 100;
  bool quiet = false;
  bool http = true;
  // What main hands to http_start as its http_options.
  std::string http_address = "127.0.0.1";  // exposing the view takes an explicit option
  uint16_t http_port = 8080;
  std::string http_credentials;
};

// Fills o from the command line. --help prints the usage text on stdout and
// ends the process with status 0; a bad command line prints one line on
// stderr and ends it with status 1.
void parseOptions(int argc, char** argv, recv_options& o);

}  // namespace camcast::recv
