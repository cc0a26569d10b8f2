// ombrel-cmd --data-dir DIR
//
// Builds the application state on DIR (cache.db, preferences.json) and the command dispatcher, then
// reads one JSON object per line on stdin: {"cmd": NAME, "args": {...}} (an optional "id" is echoed
// in the answer). Every answer is one JSON line, {"ok": VALUE} or {"err": REFUSAL}; every event is
// one JSON line, {"event": NAME, "payload": VALUE}. At end of input it waits for the pending
// commands to answer and exits with 0. quit_app and leave_app end it through its exit control: it
// prints {"exit": CODE} (or {"exit": "restart"}) once the pending commands have answered.
#include "app_state/app_state.hpp"
#include "support/command_bridge.hpp"
#include "lib/dispatcher.hpp"
#include "records/commands.hpp"
#include "support/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace ombrel;
using json = nlohmann::json;

// One writer for every line, so answers and events never interleave within a line.
class Output {
 public:
  void line(const json& value) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Counts the commands that have not answered yet, and whether the exit control was called.
class Tracker {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  void answered() {
    std::lock_guard lock(mutex_);
    --pending_;
    changed_.notify_all();
  }
  void request_exit(json code) {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = std::move(code);
    changed_.notify_all();
  }
  // Waits until nothing is pending (or the limit passes).
  void wait_idle(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return pending_ == 0; });
  }
  void wait_exit() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return exit_code_.has_value(); });
  }
  std::optional<json> exit_code() {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int pending_ = 0;
  std::optional<json> exit_code_;
};

class LineResponder : public support::Responder {
 public:
  LineResponder(Output& out, Tracker& tracker, json id) : out_(out), tracker_(tracker), id_(std::move(id)) {}
  void resolve(std::string json_text) override {
    json line{{"ok", json::parse(json_text, nullptr, false)}};
    finish(std::move(line));
  }
  void reject(json error) override { finish(json{{"err", std::move(error)}}); }

 private:
  void finish(json line) {
    if (!id_.is_null()) line["id"] = id_;
    out_.line(line);
    tracker_.answered();
  }
  Output& out_;
  Tracker& tracker_;
  json id_;
};

class LineEvents : public support::EventSink {
 public:
  explicit LineEvents(Output& out) : out_(out) {}
  bool emit(std::string_view event, std::string payload_json) override {
    json payload = json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) return false;
    out_.line(json{{"event", event}, {"payload", std::move(payload)}});
    return true;
  }

 private:
  Output& out_;
};

class TrackerExit : public support::ExitControl {
 public:
  explicit TrackerExit(Tracker& tracker) : tracker_(tracker) {}
  void exit(int code) override { tracker_.request_exit(code); }
  void restart() override {
    tracker_.request_exit("restart");
    // A restart never returns to its caller.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

 private:
  Tracker& tracker_;
};

int usage() {
  std::fputs("usage: ombrel-cmd --data-dir DIR\n", stderr);
  return 2;
}

[[noreturn]] void finish_and_exit(Output& out, Tracker& tracker, const json& code) {
  static std::atomic<bool> finishing{false};
  // The exit control and the end of input may both get here; one of them ends the process.
  if (finishing.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  tracker.wait_idle(std::chrono::seconds(5));
  out.line(json{{"exit", code}});
  std::fflush(stdout);
  std::_Exit(code.is_number_integer() ? code.get<int>() : 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    else return usage();
  }
  if (!data_dir) return usage();

  support::Runtime runtime;
  auto created = boost::asio::co_spawn(runtime.executor(), app_state::AppState::create(runtime.executor(), *data_dir),
                                       boost::asio::use_future)
                     .get();
  if (!created) {
    std::fprintf(stderr, "Failed to initialize application state: %s\n", created.error().diagnostic().c_str());
    return 1;
  }
  auto state = *created;

  Output out;
  Tracker tracker;
  auto events = std::make_shared<LineEvents>(out);
  auto exit_control = std::make_shared<TrackerExit>(tracker);
  app_state::start_held_status_forwarder(state, events);
  lib::Dispatcher dispatcher(runtime, state, events, exit_control);

  // The exit control may be called by a command while stdin is still open.
  std::thread exit_watch([&] {
    tracker.wait_exit();
    finish_and_exit(out, tracker, *tracker.exit_code());
  });
  exit_watch.detach();

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      out.line(json{{"err", "Invalid request line: expected {\"cmd\": name, \"args\": {...}}"}});
      continue;
    }
    json id = request.contains("id") ? request["id"] : json();
    std::string command = request["cmd"].get<std::string>();
    json args = request.contains("args") ? request["args"] : json::object();
    tracker.started();
    auto responder = std::make_shared<LineResponder>(out, tracker, id);
    if (!dispatcher.invoke(support::Invocation{command, std::move(args), responder})) {
      responder->reject(records::command_not_found_text(command));
    }
  }

  tracker.wait_idle(std::chrono::hours(1));
  if (auto code = tracker.exit_code()) finish_and_exit(out, tracker, *code);
  std::fflush(stdout);
  std::_Exit(0);
}
