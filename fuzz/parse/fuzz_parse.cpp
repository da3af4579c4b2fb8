// Any command line: the parse stage must neither crash nor hang, and must end
// with status 0 or 1 whenever it does not go on with the start-up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "common/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The words of the command line are the NUL-separated pieces of the input.
  std::vector<std::string> words{"camcast"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) words.push_back(word);
  if (words.size() > 64) words.resize(64);

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  static FILE* sink = std::fopen("/dev/null", "w");
  settings = run_settings{};
  const parse_outcome outcome =
      parseCommandLine(static_cast<int>(words.size()), argv.data(), sink, sink);
  if (outcome.proceed) {
    // Going on means every refusal was passed.
    if (settings.jpegFilename == nullptr || settings.remote_ip == nullptr ||
        settings.input_format < INPUT_RGB565 || settings.input_format >= INPUT_FORMAT_COUNT)
      std::abort();
  } else if (outcome.status != 0 && outcome.status != 1) {
    std::abort();
  }
  settings = run_settings{};
  return 0;
}
