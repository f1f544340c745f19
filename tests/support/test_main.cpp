/*
 * Checks the sandbox before GoogleTest starts, so no test runs outside it.
 */
#include <gtest/gtest.h>

#include "support/sandbox_check.h"

int main(int argc, char** argv) {
  Zembra::Test::require_sandbox(argc > 0 ? argv[0] : nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
