#include "support/test_main.h"

#include <gtest/gtest.h>

namespace support {

int testMain(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace support
