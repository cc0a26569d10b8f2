#include "testing/command_fixture.hpp"

#include "app_state/data_dir.hpp"
#include "commands/table.hpp"
#include "testing/paths.hpp"

#include <gtest/gtest.h>

namespace app_state = ombrel::app_state;
using ombrel::testing::call;

namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  ombrel::support::Runtime runtime{2};
  app_state::AppStatePtr state = std::make_shared<app_state::AppState>("data", nullptr, runtime.executor());
  std::shared_ptr<ombrel::testing::RecordingSink> sink = std::make_shared<ombrel::testing::RecordingSink>();
  std::shared_ptr<ombrel::testing::RecordingExit> exit = std::make_shared<ombrel::testing::RecordingExit>();
  ombrel::application::Dispatcher dispatcher{runtime, state, sink, exit};
};

}  // namespace

TEST_F(DispatcherTest, UnknownNamesAreNotFound) {
  for (const char* name : {"no_such_command", "Fetch_messages", "fetch_messages ", "", "plugin:event|listen"}) {
    auto answer = call(dispatcher, name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Command " + std::string(name) + " not found");
  }
}

TEST(CommandHandlers, EveryCommandOfTheTableHasItsHandler) {
  for (const auto& command : ombrel::commands::command_table()) {
    // The dispatcher answers these itself.
    if (command.name == "get_log_directory" || command.name == "get_startup_progress") {
      EXPECT_NE(command.answer_at_once, nullptr);
      continue;
    }
    EXPECT_NE(command.run, nullptr) << command.name;
  }
}

TEST_F(DispatcherTest, LogDirectoryIsAnsweredAtOnceAndIgnoresArguments) {
  auto responder = std::make_shared<ombrel::testing::PromiseResponder>();
  auto future = responder->future();
  ASSERT_TRUE(dispatcher.invoke({"get_log_directory", nlohmann::json{{"anything", 1}}, responder}));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered on the calling thread";
  auto answer = future.get();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, "data/logs");
}

// Once the dispatcher exists the state is built: start-up is over (the headless runner's answer).
TEST_F(DispatcherTest, StartupProgressIsAnsweredAtOnceAsReady) {
  auto responder = std::make_shared<ombrel::testing::PromiseResponder>();
  auto future = responder->future();
  ASSERT_TRUE(dispatcher.invoke({"get_startup_progress", nlohmann::json::object(), responder}));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered on the calling thread";
  auto answer = future.get();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value,
            nlohmann::json::parse(R"({"ready":true,"step":0,"steps":0,"label":"","step_fraction":null})"));
}
