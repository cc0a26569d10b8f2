// The command runner end to end: policy acceptance across a restart, refusals of unknown commands,
// of arguments that do not decode and of request lines nested too deep, the lifecycle commands
// through the exit control, and the output channel (answer text as delivered, one write per line,
// logs on standard error).
#include "command_runner.hpp"

#include "testing/paths.hpp"

#include <gtest/gtest.h>

#include <iterator>

#include <filesystem>
#include <stdexcept>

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
  EXPECT_EQ(status,
            (json{{"ok", {{"currentVersion", "2026-08-28"}, {"accepted", true}, {"acceptedAt", accepted_at}}}}));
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
  EXPECT_TRUE(bad_kind["err"].get<std::string>().starts_with(
      "invalid args `request` for command `get_release_confirmation`: "));
  EXPECT_EQ(runner.finish(), 0);
}

TEST(CommandRunner, ReleaseStatusAndConfirmationWithNothingHeld) {
  TempDir dir;
  CommandRunner runner(dir.path());
  EXPECT_EQ(runner.call("get_release_status"),
            json::parse(R"({"ok":{"held":{"message_count":0,"queue_count":0},"progress":null}})"));
  EXPECT_EQ(
      runner.call("get_release_confirmation", {{"request", {{"kind", "close_app"}}}}),
      json::parse(R"({"ok":{"required":false,"held_message_count":0,"held_queue_count":0,"staged_action_count":0}})"));
  // An unknown queue gives the all-zero answer.
  EXPECT_EQ(
      runner.call("get_release_confirmation", {{"request", {{"kind", "clear_queue_cache"}, {"queue_id", "nope"}}}}),
      json::parse(R"({"ok":{"required":false,"held_message_count":0,"held_queue_count":0,"staged_action_count":0}})"));
  EXPECT_EQ(runner.call("release_held_messages"), json::parse(R"({"ok":null})"));
  EXPECT_EQ(runner.events.back(),
            json::parse(R"({"event":"release-progress","payload":{"released":0,"failed":0,"total":0}})"));
  EXPECT_EQ(runner.call("get_release_status")["ok"]["progress"], json::parse(R"({"released":0,"failed":0,"total":0})"));
  EXPECT_EQ(runner.finish(), 0);
}

TEST(CommandRunner, QuitReleasesThenExitsWithZeroAndALaterRelaunchIsIgnored) {
  TempDir dir;
  CommandRunner runner(dir.path());
  runner.send_line(R"({"cmd":"quit_app","id":1})");
  // The relaunch is sent once the quit has begun its release (two lines sent together would race
  // for who comes first).
  std::vector<json> lines;
  while (auto line = runner.next_line(std::chrono::seconds(30))) {
    lines.push_back(*line);
    if (line->contains("event")) break;
  }
  try {
    runner.send_line(R"({"cmd":"leave_app","args":{"intent":"relaunch"},"id":2})");
  } catch (const std::runtime_error&) {
    // The quit may already have ended the program.
  }
  while (auto line = runner.next_line(std::chrono::seconds(30))) lines.push_back(*line);
  ASSERT_FALSE(lines.empty());
  // The ignored relaunch's answer runs beside the quit's end and may be written after the exit.
  std::vector<json> exits;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(exits), [](const json& l) { return l.contains("exit"); });
  EXPECT_EQ(exits, std::vector<json>{json::parse(R"({"exit":0})")}) << "quit wins; the relaunch is ignored";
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

// The program ends without closing its store: however it ends (a quit, a relaunch, the end of its
// input), the store's write-ahead log is emptied into the file first and left with nothing in it.
TEST(CommandRunner, LeavingEmptiesTheStoresLog) {
  struct Case {
    const char* name;
    const char* line;  // none: the input ends
  };
  const Case cases[] = {
      {"quit", R"({"cmd":"quit_app","id":1})"},
      {"relaunch", R"({"cmd":"leave_app","args":{"intent":"relaunch"},"id":1})"},
      {"end of input", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CommandRunner runner(dir.path());
    // A write of its own, beside the start's migrations, in the log.
    ASSERT_TRUE(runner.call("record_policy_acceptance").contains("ok"));
    const auto log = dir / "cache.db-wal";
    ASSERT_GT(std::filesystem::file_size(log), 0u) << "the store runs in write-ahead logging";
    if (c.line) {
      runner.send_line(c.line);
      while (runner.next_line(std::chrono::seconds(30))) {
      }
    }
    runner.finish();
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
    // What was written is in the file itself.
    CommandRunner again(dir.path());
    EXPECT_EQ(again.call("get_policy_acceptance")["ok"]["accepted"], true);
    EXPECT_EQ(again.finish(), 0);
  }
}

TEST(CommandRunner, AnswersAndEventsKeepTheTextTheDispatcherDelivers) {
  TempDir dir;
  CommandRunner runner(dir.path());
  // Members in the order the command writes them, not sorted by name; the id comes last.
  runner.send_line(R"({"cmd":"get_policy_acceptance","id":1})");
  EXPECT_EQ(runner.next_text(), R"({"ok":{"currentVersion":"2026-08-28","accepted":false,"acceptedAt":null},"id":1})");
  runner.send_line(R"({"cmd":"release_held_messages","id":"r"})");
  EXPECT_EQ(runner.next_text(), R"({"event":"release-progress","payload":{"released":0,"failed":0,"total":0}})");
  EXPECT_EQ(runner.next_text(), R"({"ok":null,"id":"r"})");
  EXPECT_EQ(runner.finish(), 0);
}

TEST(CommandRunner, DeeplyNestedRequestLinesAreRefusedAndTheRunnerGoesOn) {
  TempDir dir;
  CommandRunner runner(dir.path());
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string line;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {R"({"cmd":"get_cache_stats","args":{"queueId":)" + nested(100'000) + "}}",
       "Invalid request line: recursion limit exceeded at line 1 column 170"},
      {R"({"cmd":"get_release_status","id":)" + nested(5'000) + "}",
       "Invalid request line: recursion limit exceeded at line 1 column 161"},
      {R"({"cmd":"get_release_status","args":{"a":[)" + nested(126) + "]}}",
       "Invalid request line: recursion limit exceeded at line 1 column 167"},
      {R"({"cmd": )", R"(Invalid request line: expected {"cmd": name, "args": {...}})"},
      {R"(["get_release_status"])", R"(Invalid request line: expected {"cmd": name, "args": {...}})"},
  };
  for (const auto& c : cases) {
    runner.send_line(c.line);
    EXPECT_EQ(runner.next_line(), (json{{"err", c.refusal}})) << c.line.substr(0, 60);
  }
  // Nesting up to the limit is taken.
  auto deepest = runner.call("get_policy_acceptance", {{"unused", json::parse(nested(126))}});
  EXPECT_TRUE(deepest.contains("ok")) << deepest;
  EXPECT_EQ(runner.finish(), 0);
}

TEST(CommandRunner, LogLinesGoToStandardErrorAndLongAnswersLeaveInOneWrite) {
  TempDir dir;
  // An unreadable preferences file (a folder in its place) makes start-up log a warning.
  std::filesystem::create_directories(dir.path() / "preferences.json");
  const auto errors = dir.path() / "stderr.txt";
  CommandRunner runner(dir.path(), errors);
  // Far longer than a stdio buffer: the runner throws if the line comes in more than one write.
  const json settings{{"s3_auto_retrieve_enabled", false},
                      {"s3_auto_retrieve_max_bytes", 1'000'000},
                      {"s3_bucket_property_names", json::array()},
                      {"s3_key_property_names", json::array()},
                      {"s3_path_property_names", {std::string(20'000, 'x')}}};
  EXPECT_EQ(runner.call("set_payload_retrieval_settings", {{"request", settings}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.call("get_payload_retrieval_settings"), (json{{"ok", settings}}));
  EXPECT_TRUE(runner.call("get_policy_acceptance").contains("ok"));
  EXPECT_EQ(runner.finish(), 0);
  const std::string logged = ombrel::testing::read_file(errors);
  EXPECT_NE(logged.find("Could not rewrite credential preferences"), std::string::npos) << logged;
}

TEST(CommandRunner, ARefusedLineIsAnsweredWithItsIdWhenTheIdCanBeRead) {
  TempDir dir;
  CommandRunner runner(dir.path());
  const std::string not_a_call = R"(Invalid request line: expected {"cmd": name, "args": {...}})";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string line;
    std::string refusal;
    json id;  // null: the answer has no id
  };
  const std::vector<Case> cases{
      // Unreadable values elsewhere in the line.
      {R"({"cmd":"get_release_status","args":{"n":Infinity},"id":7})", not_a_call, 7},
      {R"({"id":"a","cmd":"get_release_status","args":{"text":"\ud83d"}})", not_a_call, "a"},
      {R"({"cmd":"get_release_status","n":-Infinity,"id":{"run":[1,"}]"]}})", not_a_call, {{"run", {1, "}]"}}}},
      {R"({"cmd":"get_cache_stats","args":{"queueId":)" + deep + R"(},"id":3})",
       "Invalid request line: recursion limit exceeded at line 1 column 170", 3},
      // Braces, brackets, commas and quotes inside strings; the last of two ids.
      {R"({"cmd":"a}\"b","args":{"s":"},\"id\":1"},"id":1,"x":NaN,"id":2})", not_a_call, 2},
      // Readable JSON that is no call.
      {R"({"args":{},"id":4})", not_a_call, 4},
      {R"({"cmd":5,"id":"five"})", not_a_call, "five"},
      // No id to be read.
      {R"({"cmd":"get_release_status","args":{"n":Infinity}})", not_a_call, nullptr},
      {R"({"cmd":"get_release_status","id":Infinity})", not_a_call, nullptr},
      {R"({"cmd":"get_release_status","id":"\ud83d"})", not_a_call, nullptr},
      {R"({"cmd":"get_release_status","id":)" + deep + "}",
       "Invalid request line: recursion limit exceeded at line 1 column 161", nullptr},
      {R"({"cmd":"get_release_status","id":8)", not_a_call, nullptr},
      {R"({"cmd":"get_release_status" "id":8})", not_a_call, nullptr},
      {R"(["get_release_status",{"id":8}])", not_a_call, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    runner.send_line(c.line);
    json expected = {{"err", c.refusal}};
    if (!c.id.is_null()) expected["id"] = c.id;
    EXPECT_EQ(runner.next_line(), expected);
  }
  // An id as deep as the line may hold is read; the line is still refused for its other value.
  const std::string deepest_id = std::string(127, '[') + std::string(127, ']');
  runner.send_line(R"({"cmd":"get_release_status","n":NaN,"id":)" + deepest_id + "}");
  EXPECT_EQ(runner.next_line(), (json{{"err", not_a_call}, {"id", json::parse(deepest_id)}}));
  EXPECT_EQ(runner.finish(), 0);
}
