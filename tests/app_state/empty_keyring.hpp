#pragma once
// The private keyring of with_keyring.sh is the whole test binary's, and gtest may run its cases in
// any order (--gtest_shuffle): each case of a suite on this fixture finds Ombrel's items gone and
// leaves none behind, whatever it stored and wherever it stopped. Run without that keyring (the
// *NoSecretService* and *SilentSecretService* cases), there is none to empty.
#include "app_state/secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ombrel::testing {

class EmptyKeyring : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(empty()); }
  void TearDown() override { ASSERT_NO_FATAL_FAILURE(empty()); }

 private:
  static void empty() {
    if (std::getenv("OMBREL_PRIVATE_KEYRING") == nullptr) return;
    auto cleared = app_state::clear_connection_secrets();
    ASSERT_TRUE(cleared) << cleared.error().reason;
  }
};

}  // namespace ombrel::testing
