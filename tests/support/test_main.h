#pragma once

// The one main of the GoogleTest binaries (camcast_test_main), for a binary
// that needs a word of its own before the tests run.

#include <string>

namespace support {

// Sets what every test binary shares, then runs the tests.
int testMain(int argc, char** argv);

// A death test runs its test again, in a fresh run of the binary, up to the
// statement that is to die. True in such a run.
bool inDeathTestRun();

// For what the statement must share with the test that expects its death
// (a folder named in the expected messages, say): in the test's own run,
// leaves value for the death tests it starts and returns it; in a death
// test's run, returns what the test's own run left under that name.
std::string sharedWithDeathTests(const std::string& name, const std::string& value);

}  // namespace support
