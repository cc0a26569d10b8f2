// The command runner end to end: policy acceptance across a restart, refusals of unknown commands
// and of arguments that do not decode, and the lifecycle commands through the exit control.
#include "command_runner.hpp"

#include "support/paths.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using ombrel::testing::CommandRunner;
using ombrel::testing::TempDir;

TEST(CommandRunner, PolicyAcceptanceIsRecordedAndSurvivesARestart) {
  TempDir dir;
  std::string accepted_at;
  {
    CommandRunner runner(dir.path());
    EXPECT_EQ(runner.call("get_policy_acceptance"),
              json::parse(R"({"ok":{"currentVersion":"2026-08-28","accepted":false,"acceptedAt":null}})"));
    auto recorded = runner.call("record_policy_acceptance");
    ASSERT_TRUE(recorded.contains("ok")) << recorded;
    EXPECT_EQ(recorded["ok"]["currentVersion"], "2026-08-28");
    EXPECT_EQ(recorded["ok"]["accepted"], true);
    accepted_at = recorded["ok"]["acceptedAt"].get<std::string>();
    EXPECT_TRUE(accepted_at.ends_with("+00:00")) << accepted_at;
    EXPECT_EQ(runner.finish(), 0);
  }
  CommandRunner again(dir.path());
  auto status = again.call("get_policy_acceptance");
  EXPECT_EQ(status, (json{{"ok", {{"currentVersion", "2026-08-28"}, {"accepted", true}, {"acceptedAt", accepted_at}}}}));
}

TEST(CommandRunner, RefusalsBeforeTheHandlerRuns) {
  TempDir dir;
  CommandRunner runner(dir.path());
  struct Case {
    std::string command;
    json args;
    json refusal;
  };
  const std::vector<Case> cases{
      {"no_such_command", json::object(), "Command no_such_command not found"},
      {"Get_policy_acceptance", json::object(), "Command Get_policy_acceptance not found"},
      {"leave_app", json::object(),
       "invalid args `intent` for command `leave_app`: command leave_app missing required key intent"},
      {"get_release_confirmation", json::array(),
       "invalid args `request` for command `get_release_confirmation`: command get_release_confirmation missing "
       "required key request"},
      {"get_message_detail", {{"queueId", "q1"}},
       "invalid args `messageId` for command `get_message_detail`: command get_message_detail missing required key "
       "messageId"},
      {"get_cache_stats", {{"queue_id", "q1"}},
       "invalid args `queueId` for command `get_cache_stats`: command get_cache_stats missing required key queueId"},
      {"fetch_messages", json::object(),
       "invalid args `request` for command `fetch_messages`: command fetch_messages missing required key request"},
  };
  for (const auto& c : cases) EXPECT_EQ(runner.call(c.command, c.args), (json{{"err", c.refusal}})) << c.command;

  // A value of the wrong shape is refused with the reader's own message inside the same frame.
  auto bad_intent = runner.call("leave_app", {{"intent", "Quit"}});
  ASSERT_TRUE(bad_intent["err"].is_string());
  EXPECT_TRUE(bad_intent["err"].get<std::string>().starts_with("invalid args `intent` for command `leave_app`: "));
  auto bad_kind = runner.call("get_release_confirmation", {{"request", {{"kind", "wipe_everything"}}}});
  EXPECT_TRUE(bad_kind["err"].get<std::string>().starts_with("invalid args `request` for command `get_release_confirmation`: "));

  // A command whose subsystem is not built yet still answers.
  EXPECT_EQ(runner.call("get_cache_stats", {{"queueId", "q1"}}),
            (json{{"err", {{"Internal", {{"message", "Command get_cache_stats is not available yet"}}}}}}));
  EXPECT_EQ(runner.finish(), 0);
}

TEST(CommandRunner, ReleaseStatusAndConfirmationWithNothingHeld) {
  TempDir dir;
  CommandRunner runner(dir.path());
  EXPECT_EQ(runner.call("get_release_status"), json::parse(R"({"ok":{"held":{"message_count":0,"queue_count":0},"progress":null}})"));
  EXPECT_EQ(runner.call("get_release_confirmation", {{"request", {{"kind", "close_app"}}}}),
            json::parse(R"({"ok":{"required":false,"held_message_count":0,"held_queue_count":0,"staged_action_count":0}})"));
  // An unknown queue gives the all-zero answer.
  EXPECT_EQ(runner.call("get_release_confirmation", {{"request", {{"kind", "clear_queue_cache"}, {"queue_id", "nope"}}}}),
            json::parse(R"({"ok":{"required":false,"held_message_count":0,"held_queue_count":0,"staged_action_count":0}})"));
  EXPECT_EQ(runner.call("release_held_messages"), json::parse(R"({"ok":null})"));
  EXPECT_EQ(runner.events.back(), json::parse(R"({"event":"release-progress","payload":{"released":0,"failed":0,"total":0}})"));
  EXPECT_EQ(runner.call("get_release_status")["ok"]["progress"], json::parse(R"({"released":0,"failed":0,"total":0})"));
  EXPECT_EQ(runner.finish(), 0);
}

TEST(CommandRunner, QuitReleasesThenExitsWithZeroAndALaterRelaunchIsIgnored) {
  TempDir dir;
  CommandRunner runner(dir.path());
  runner.send_line(R"({"cmd":"quit_app","id":1})");
  runner.send_line(R"({"cmd":"leave_app","args":{"intent":"relaunch"},"id":2})");
  std::vector<json> lines;
  while (auto line = runner.next_line(std::chrono::seconds(30))) lines.push_back(*line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), json::parse(R"({"exit":0})")) << "quit wins; the relaunch is ignored";
  EXPECT_NE(std::find(lines.begin(), lines.end(), json::parse(R"({"ok":null,"id":1})")), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      json::parse(R"({"event":"release-progress","payload":{"released":0,"failed":0,"total":0}})")),
            lines.end());
  EXPECT_EQ(runner.finish(), 0);
}

TEST(CommandRunner, RelaunchGoesThroughTheExitControl) {
  TempDir dir;
  CommandRunner runner(dir.path());
  // A refused intent starts nothing; the valid one that follows relaunches.
  EXPECT_TRUE(runner.call("leave_app", {{"intent", "Quit"}}).contains("err"));
  runner.send_line(R"({"cmd":"leave_app","args":{"intent":"relaunch"},"id":9})");
  std::vector<json> lines;
  while (auto line = runner.next_line(std::chrono::seconds(30))) lines.push_back(*line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), json::parse(R"({"exit":"restart"})"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& l) { return l.contains("ok"); }), 0)
      << "a relaunch gives no answer";
  runner.finish();
}
