// scale_bench: the scale benchmark (scale_bench.py beside this file), started
// with the programs of this build, so that make bench and the cross build's
// smoke run find it as they find the other benchmarks. Arguments are passed
// on (--seconds S, --quick). In a cross build the run is the quick one, and
// without µStreamer, a program of the build machine that cannot load this
// build's vcam.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args = {PYTHON3_BIN,      SCALE_BENCH_SCRIPT, BUILD_DIR,   "--recv",
                                   CAMCAST_RECV_BIN, "--camcast",        CAMCAST_BIN, "--vcam",
                                   VCAM_LIB,         "--feeder",         FEEDER_BIN,  "--viewers",
                                   VIEWERS_BIN};
#ifdef SCALE_BENCH_CROSS
  args.insert(args.end(), {"--quick", "--no-peers"});
#endif
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> list;
  for (auto& a : args) list.push_back(a.data());
  list.push_back(nullptr);
  execv(list[0], list.data());
  std::fprintf(stderr, "scale_bench: cannot start %s: %s\n", list[0], std::strerror(errno));
  return 127;
}
