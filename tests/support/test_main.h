#pragma once

// The one main of the GoogleTest binaries (camcast_test_main), for a binary
// that needs a word of its own before the tests run.

namespace support {

// Sets what every test binary shares, then runs the tests.
int testMain(int argc, char** argv);

}  // namespace support
