// Runs inside a private D-Bus session with its own gnome-keyring (see with_keyring.sh); it never
// reaches the user's keyring.
#include "app_state/secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace app_state = ombrel::app_state;

TEST(SecretStore, RunsInAPrivateKeyring) {
  ASSERT_NE(std::getenv("OMBREL_PRIVATE_KEYRING"), nullptr) << "run through with_keyring.sh";
}

TEST(SecretStore, StoresLooksUpReplacesAndClears) {
  app_state::StoredSecretKey a{"http://127.0.0.1:4566", "us-east-1", "AKIAEXAMPLE1"};
  app_state::StoredSecretKey b{"http://127.0.0.1:4566", "eu-west-1", "AKIAEXAMPLE1"};
  ASSERT_TRUE(app_state::clear_connection_secrets());
  auto none = app_state::lookup_connection_secret(a);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto stored = app_state::store_connection_secret(a, "first-secret");
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(app_state::store_connection_secret(a, "second-secret"));
  ASSERT_TRUE(app_state::store_connection_secret(b, "other-region"));
  EXPECT_EQ(app_state::lookup_connection_secret(a).value(), std::optional<std::string>("second-secret"));
  EXPECT_EQ(app_state::lookup_connection_secret(b).value(), std::optional<std::string>("other-region"));

  ASSERT_TRUE(app_state::clear_connection_secrets());
  EXPECT_FALSE(app_state::lookup_connection_secret(a).value());
  EXPECT_FALSE(app_state::lookup_connection_secret(b).value());
}

TEST(SecretStore, KeepsTheNamedSecretWhenClearing) {
  app_state::StoredSecretKey kept{"http://127.0.0.1:4566", "us-east-1", "AKIAEXAMPLE1"};
  app_state::StoredSecretKey other{"http://127.0.0.1:4566", "eu-west-1", "AKIAEXAMPLE1"};
  ASSERT_TRUE(app_state::store_connection_secret(kept, "kept-secret"));
  ASSERT_TRUE(app_state::store_connection_secret(other, "other-secret"));
  auto cleared = app_state::clear_connection_secrets(kept);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(app_state::lookup_connection_secret(kept).value(), std::optional<std::string>("kept-secret"));
  EXPECT_FALSE(app_state::lookup_connection_secret(other).value());
  ASSERT_TRUE(app_state::clear_connection_secrets());
  EXPECT_FALSE(app_state::lookup_connection_secret(kept).value());
}
