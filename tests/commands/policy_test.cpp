// Policy acceptance against a real cache.db: what counts as a usable stored acceptance.
#include "testing/command_fixture.hpp"

#include "app_state/app_state.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

namespace app_state = ombrel::app_state;
namespace database = ombrel::database;
using nlohmann::json;
using ombrel::testing::call;
using ombrel::testing::run_to_end;

namespace {

// Sends commands through a real dispatcher to a store in a temporary folder. store() plants a
// settings row directly, so that a test can use text no command would write, and rows() counts
// what is there under the same key.
class PolicyAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = run_to_end(runtime_, app_state::AppState::create(runtime_.executor(), dir_.path())).value();
    dispatcher_ = std::make_unique<ombrel::application::Dispatcher>(runtime_, state_, sink_, exit_);
  }

  // INSERT OR REPLACE lets a loop call this repeatedly, each text taking the place of the last.
  // The value is bound as a parameter, so the quotes in the JSON need no escaping.
  void store(const std::string& value) {
    auto job = [value](database::Connection& c) {
      return c.execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('policy_acceptance', ?)",
                       {database::Value(value)});
    };
    auto op = state_->database->run_in_transaction(std::move(job));
    ASSERT_TRUE(run_to_end(runtime_, std::move(op)).has_value());
  }

  std::int64_t rows() {
    auto job = [](database::Connection& c) -> database::DbResult<std::int64_t> {
      auto row = c.fetch_optional("SELECT COUNT(*) FROM app_settings WHERE key = 'policy_acceptance'");
      if (!row) return std::unexpected(row.error());
      // Two layers are opened here: the error was handled above, and the optional row inside can
      // be dereferenced because COUNT(*) yields one row even when nothing matches.
      return std::get<std::int64_t>((*row)->at(0));
    };
    auto op = state_->database->run_on_connection(std::move(job));
    return run_to_end(runtime_, std::move(op)).value();
  }

  // Members are destroyed in reverse order, so the dispatcher and the state go before the folder
  // and the runtime they were built on. Keep this order.
  ombrel::support::Runtime runtime_{2};
  ombrel::testing::TempDir dir_;
  app_state::AppStatePtr state_;
  std::shared_ptr<ombrel::testing::RecordingSink> sink_ = std::make_shared<ombrel::testing::RecordingSink>();
  std::shared_ptr<ombrel::testing::RecordingExit> exit_ = std::make_shared<ombrel::testing::RecordingExit>();
  std::unique_ptr<ombrel::application::Dispatcher> dispatcher_;
};

const json kNotAccepted = json::parse(R"({"currentVersion":"2026-08-28","accepted":false,"acceptedAt":null})");

}  // namespace

TEST_F(PolicyAcceptance, UnusableOrOutdatedAcceptancesDoNotCount) {
  // In turn: an older version, text that is no JSON, a missing time, a version that is a number,
  // and a repeated key, refused although both its values are current. Each must read as not
  // accepted, with the command itself still succeeding.
  for (const std::string& stored :
       {std::string(R"({"version":"2025-01-01","accepted_at":"2025-01-02T00:00:00+00:00"})"), std::string("not json"),
        std::string(R"({"version":"2026-08-28"})"), std::string(R"({"version":20260828,"accepted_at":"x"})"),
        std::string(R"({"version":"2026-08-28","version":"2026-08-28","accepted_at":"x"})")}) {
    store(stored);
    auto answer = call(*dispatcher_, "get_policy_acceptance");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, kNotAccepted) << stored;
  }
  // An unknown extra key does no harm, and the stored time comes back unchanged.
  store(R"({"version":"2026-08-28","accepted_at":"2026-09-01T10:00:00+00:00","extra":true})");
  EXPECT_EQ(call(*dispatcher_, "get_policy_acceptance").value,
            json::parse(R"({"currentVersion":"2026-08-28","accepted":true,"acceptedAt":"2026-09-01T10:00:00+00:00"})"));
}

TEST_F(PolicyAcceptance, RecordingTwiceKeepsOneRowWithTheLatestTime) {
  auto first = call(*dispatcher_, "record_policy_acceptance");
  auto second = call(*dispatcher_, "record_policy_acceptance");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(rows(), 1);
  // Reading gives exactly what the second recording answered.
  EXPECT_EQ(call(*dispatcher_, "get_policy_acceptance").value, second.value);
  EXPECT_TRUE(second.value["acceptedAt"].get<std::string>().ends_with("+00:00"));
}
