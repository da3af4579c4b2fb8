// The summary of a v4l2-compliance run, for the tests that run it through vcam
// and against vivid.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

namespace vcam_tests {

struct compliance_totals {
  bool found = false;  // the "Total for ..." line was there
  unsigned total = 0, succeeded = 0, failed = 0;
  std::string failures;  // the failing checks and tests, one line each
};

// Reads v4l2-compliance's output: its closing "Total for DEVICE: N,
// Succeeded: S, Failed: F, Warnings: W" line and every failure line.
inline compliance_totals read_compliance(const std::string& output) {
  compliance_totals t;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find("fail: ") != std::string::npos || line.find(": FAIL") != std::string::npos)
      t.failures += line + "\n";
    size_t at = line.find("Total for ");
    if (at == std::string::npos) continue;
    size_t counts = line.find(": ", at);
    t.found = counts != std::string::npos &&
              sscanf(line.c_str() + counts, ": %u, Succeeded: %u, Failed: %u", &t.total,
                     &t.succeeded, &t.failed) == 3;
  }
  return t;
}

}  // namespace vcam_tests
