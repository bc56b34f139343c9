// Every test of this binary ends by putting the engine's process-wide cells back as a new
// process finds them, so that the tests pass run together in one process as well as one per
// process (as ctest runs them): a router, endpoint or blob store opened by one test (in a data
// directory that is gone when it ends) or a vault key it set is never what the next test meets.
#include <gtest/gtest.h>

#include "core/transfer/router.hpp"
#include "core/vault/vault.hpp"

namespace bc::core::ops {
namespace {

class FreshProcessState : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    transfer::reset_transfer_cells_for_testing();
    vault::lock_vault_for_testing();
  }
};

const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
  return true;
}();

}  // namespace
}  // namespace bc::core::ops
