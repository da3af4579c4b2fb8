#include "support/test_main.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "support/temp_dir.h"

namespace support {

int testMain(int argc, char** argv) {
  // A death test runs its statement in a fresh run of this binary (fork and
  // exec) rather than in a forked copy of the running test: safe while a test
  // has threads (sinks, servers), and it works under user-mode emulation,
  // where a fork that does not exec can hang. The command line may still
  // choose another style.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::InitGoogleTest(&argc, argv);

  // Such a run makes the temporary folders of its test afresh and dies
  // without removing them. So the temporary folders of this run and of every
  // run it starts lie in one folder of its own (TMPDIR), removed at the end.
  std::optional<temp_dir> root;
  if (!inDeathTestRun()) {
    try {
      root.emplace("camcast-test");
      setenv("TMPDIR", root->path.c_str(), 1);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s; temporary folders go to the system's own\n", e.what());
    }
  }
  return RUN_ALL_TESTS();
}

bool inDeathTestRun() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

std::string sharedWithDeathTests(const std::string& name, const std::string& value) {
  // The environment goes with the exec of the death test's run.
  const std::string variable = "CAMCAST_TEST_SHARED_" + name;
  if (!inDeathTestRun()) {
    setenv(variable.c_str(), value.c_str(), 1);
    return value;
  }
  const char* left = std::getenv(variable.c_str());
  return left != nullptr ? left : value;
}

}  // namespace support
