// Resets the process-wide state before every test, so that the tests pass
// in any order (the unit run uses --gtest_shuffle).
#include "support/process_reset.h"

#include <gtest/gtest.h>

namespace {

struct ResetBeforeEachTest : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override { reset_process_state(); }
};

// Linked into each test binary directly (not through the support library),
// so that this registration is never dropped.
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest);
  return true;
}();

}  // namespace
