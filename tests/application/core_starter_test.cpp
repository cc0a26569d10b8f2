// The core as the program starts it, on a data folder whose store needs an update: the page hears
// each step, and the commands answered at once answer meanwhile while the others wait for the state.
#include "application/startup.hpp"

#include "app_state/data_dir_lock.hpp"
#include "testing/command_fixture.hpp"
#include "testing/store_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ombrel::testing::Answer;
using ombrel::testing::PromiseResponder;

// Keeps every event and, at the first "startup-progress", hands it to `first_step` (on the
// reporting thread, while the store's update goes on).
class StartupSink : public ombrel::support::EventSink {
 public:
  std::function<void()> first_step;

  bool emit(std::string_view event, std::string payload_json) override {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), json::parse(payload_json));
      first = event == "startup-progress" && !told_first_;
      told_first_ = told_first_ || first;
      changed_.notify_all();
    }
    if (first && first_step) first_step();
    return true;
  }

  // The "startup-progress" payloads, once the one saying the core is ready has come.
  std::vector<json> until_ready() {
    std::unique_lock lock(mutex_);
    std::vector<json> told;
    // Long enough for any machine; the test is about the order, not the time.
    changed_.wait_for(lock, 120s, [&] {
      told.clear();
      for (const auto& [name, payload] : events_) {
        if (name == "startup-progress") told.push_back(payload);
      }
      return !told.empty() && told.back().at("ready") == true;
    });
    return told;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool told_first_ = false;
  std::vector<std::pair<std::string, json>> events_;
};

struct Asked {
  std::future<Answer> answer;
  bool answered_at_once = false;
};

Asked ask(ombrel::application::CoreStarter& starter, const std::string& command) {
  auto responder = std::make_shared<PromiseResponder>();
  Asked asked{responder->future()};
  starter.invoke({command, json::object(), responder});
  asked.answered_at_once = asked.answer.wait_for(0s) == std::future_status::ready;
  return asked;
}

TEST(CoreStarter, ThePageHearsEachStepOfTheStoresUpdateAndAsksHowFarItHasCome) {
  ombrel::database::testing::StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  store.db.reset();
  ombrel::database::testing::turn_into_older_facet_layout(store.file);

  ombrel::support::Runtime runtime{2};
  auto sink = std::make_shared<StartupSink>();
  auto exit = std::make_shared<ombrel::testing::RecordingExit>();
  ombrel::application::CoreStarter starter(runtime, sink, exit);
  std::optional<Asked> progress_meanwhile;
  std::optional<Asked> logs_meanwhile;
  std::optional<Asked> policy_meanwhile;
  sink->first_step = [&] {
    progress_meanwhile = ask(starter, "get_startup_progress");
    logs_meanwhile = ask(starter, "get_log_directory");
    policy_meanwhile = ask(starter, "get_policy_acceptance");
  };
  auto lock = ombrel::app_state::DataDirLock::acquire(store.dir.path());
  ASSERT_TRUE(lock);
  starter.start(std::move(*lock));

  const auto told = sink->until_ready();
  ASSERT_FALSE(told.empty());
  std::vector<std::string> steps;
  for (const auto& progress : told) {
    auto line = progress.at("ready") == true ? std::string("ready")
                                             : std::to_string(progress.at("step").get<int>()) + "/" +
                                                   std::to_string(progress.at("steps").get<int>()) + " " +
                                                   progress.at("label").get<std::string>();
    if (steps.empty() || steps.back() != line) steps.push_back(std::move(line));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "1/6 Updating the message cache to version 7", "2/6 Updating the message cache to version 8",
                       "3/6 Updating the message cache to version 9", "4/6 Updating the message cache to version 10",
                       "5/6 Updating the message cache to version 11",
                       "6/6 Giving the space the update freed back to the disk",
                       // The update is over; the keyring's lookup that
                       // follows is no step of it.
                       "0/0 ", "ready"}));

  // Asked during the first step: answered at once with that step; the other command waited.
  ASSERT_TRUE(progress_meanwhile && logs_meanwhile && policy_meanwhile);
  ASSERT_TRUE(progress_meanwhile->answered_at_once);
  const Answer progress = progress_meanwhile->answer.get();
  ASSERT_TRUE(progress.ok);
  EXPECT_EQ(progress.value, told.front());
  EXPECT_EQ(progress.value.at("ready"), false);
  EXPECT_EQ(progress.value.at("step"), 1);
  ASSERT_TRUE(logs_meanwhile->answered_at_once);
  EXPECT_EQ(logs_meanwhile->answer.get().value, (store.dir.path() / "logs").string());
  EXPECT_FALSE(policy_meanwhile->answered_at_once);
  ASSERT_EQ(policy_meanwhile->answer.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(policy_meanwhile->answer.get().ok);

  // Once ready, it answers so at once.
  Asked after = ask(starter, "get_startup_progress");
  ASSERT_TRUE(after.answered_at_once);
  EXPECT_EQ(after.answer.get().value.at("ready"), true);
  EXPECT_TRUE(exit->exits.empty());
}

// A clear of a queue and the release of everything held, written in turn from one thread every
// 20 us, as the page could write them, while the core starts and after: every command answers,
// and each release after every command written before it. (The commands that waited for the
// start once took their places behind ones that came after them, and a release then waited for an
// answer that waited for it: from the first or second release on, none answered.)
struct AnswerClock {
  explicit AnswerClock(int commands) : slots(commands) {}
  std::atomic<int> clock{0};
  std::atomic<int> answered{0};
  std::vector<std::atomic<int>> slots;
};

class CountingResponder : public ombrel::support::Responder {
 public:
  CountingResponder(std::shared_ptr<AnswerClock> clock, int index) : clock_(std::move(clock)), index_(index) {}
  void resolve(std::string) override { note(); }
  void reject(nlohmann::json) override { note(); }

 private:
  void note() {
    clock_->slots[index_] = ++clock_->clock;
    ++clock_->answered;
  }
  std::shared_ptr<AnswerClock> clock_;
  int index_;
};

TEST(CoreStarter, ClearsAndReleasesWrittenInTurnEachAnswerInOrder) {
  ombrel::database::testing::StoreFixture store;
  ASSERT_TRUE(store.open_and_initialize());
  store.db.reset();

  ombrel::support::Runtime runtime{2};
  auto sink = std::make_shared<StartupSink>();
  auto exit = std::make_shared<ombrel::testing::RecordingExit>();
  ombrel::application::CoreStarter starter(runtime, sink, exit);
  constexpr int kCommands = 400;
  auto clock = std::make_shared<AnswerClock>(kCommands);
  auto lock = ombrel::app_state::DataDirLock::acquire(store.dir.path());
  ASSERT_TRUE(lock);
  starter.start(std::move(*lock));
  // Written one after the other from one thread, as the page writes them, while the core starts and
  // after: a clear of a queue, then the release of everything held, and so on.
  for (int i = 0; i < kCommands; ++i) {
    auto responder = std::make_shared<CountingResponder>(clock, i);
    if (i % 2 == 0) {
      starter.invoke({"clear_queue_cache", json{{"queueId", "q-" + std::to_string(i)}}, responder});
    } else {
      starter.invoke({"release_held_messages", json::object(), responder});
    }
    std::this_thread::sleep_for(20us);
  }
  // Generous: all 3,000 answer within a few seconds when they come in order.
  for (int waited = 0; clock->answered < kCommands && waited < 150; ++waited) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock->answered, kCommands);
  std::string unanswered;
  for (int i = 0, shown = 0; i < kCommands && shown < 12; ++i) {
    if (clock->slots[i] == 0) {
      unanswered += std::to_string(i) + (i % 2 == 0 ? "c " : "r ");
      ++shown;
    }
  }
  EXPECT_EQ(unanswered, "");
  // A release answers after every command written before it.
  int out_of_order = 0;
  int latest_earlier = 0;
  for (int i = 0; i < kCommands; ++i) {
    const int slot = clock->slots[i];
    if (slot == 0) continue;
    if (i % 2 == 1 && slot < latest_earlier) ++out_of_order;
    latest_earlier = std::max(latest_earlier, slot);
  }
  EXPECT_EQ(out_of_order, 0);
  // Commands that never answered hold what the test would free: the process ends here.
  if (clock->answered < kCommands) std::_Exit(1);
}

}  // namespace
