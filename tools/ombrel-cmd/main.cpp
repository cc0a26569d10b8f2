// ombrel-cmd --data-dir DIR
//
// Locks DIR for the life of the process (a folder another Ombrel process holds is refused: the text
// says so on standard error and the exit code is 1, the store untouched), builds the application
// state on DIR (cache.db, preferences.json) and the command dispatcher, then
// reads one JSON object per line on stdin: {"cmd": NAME, "args": {...}} (an optional "id" is echoed
// in the answer). Every answer is one JSON line, {"ok": VALUE} or {"err": REFUSAL}; every event is
// one JSON line, {"event": NAME, "payload": VALUE}. VALUE is the command's answer text (and PAYLOAD
// the event's text) exactly as the dispatcher delivers it, member order included. A request nested
// deeper than the records readers take is refused as a whole ("Invalid request line: recursion
// limit exceeded at line 1 column 129"), and so is one that is not a call or not JSON; a refused
// line's answer carries its id too whenever the id can be read on its own. At end of input it waits
// for the pending commands to answer (and for the start's settling of the keyring), empties the store's write-ahead log into its file and exits
// with 0. quit_app and leave_app end it through its
// exit control: it prints {"exit": CODE} (or {"exit": "restart"}) once the pending commands have
// answered.
//
// Standard output carries these lines only, each written whole (with its newline) in one write;
// log lines go to standard error.
#include "app_state/app_state.hpp"
#include "application/dispatcher.hpp"
#include "application/startup.hpp"
#include "records/commands.hpp"
#include "support/async.hpp"
#include "support/atomic_file.hpp"
#include "support/command_bridge.hpp"
#include "support/json_depth.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace ombrel;
using json = nlohmann::json;

// Compact JSON text, invalid UTF-8 replaced.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An answer line, `head` being its opening and first member ({"ok":VALUE or {"err":REFUSAL): the
// request's id follows when it has one.
std::string answer_line(std::string head, const json& id) {
  if (!id.is_null()) head += ",\"id\":" + compact(id);
  head += '}';
  return head;
}

// One writer for every line, so answers and events never interleave within a line. Each line goes
// out with its newline in one write, so a reader never sees half a line.
class Output {
 public:
  void line(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    support::write_all(STDOUT_FILENO, text);  // false only when the reader is gone
  }
  void line(const json& value) { line(compact(value)); }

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
  // The answer text goes into the line as it came, so its members keep their order.
  void resolve(std::string json_text) override {
    if (!json::accept(json_text)) {
      reject("Unreadable answer text from the command");
      return;
    }
    finish("{\"ok\":" + json_text);
  }
  void reject(json error) override { finish("{\"err\":" + compact(error)); }

 private:
  void finish(std::string head) {
    out_.line(answer_line(std::move(head), id_));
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
    if (!json::accept(payload_json)) return false;
    out_.line("{\"event\":" + compact(json(event)) + ",\"payload\":" + payload_json + "}");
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

// One request line. A line nested too deep is refused with the reader's position; any other line
// that is not a call gets the usage text.
std::expected<records::CommandCall, std::string> read_request(std::string_view text) {
  auto call = records::read_command_call(text);
  if (call) return std::move(*call);
  if (call.error().fault == records::CallFault::too_deep) return std::unexpected(std::move(call.error().reason));
  return std::unexpected(std::string(R"(expected {"cmd": name, "args": {...}})"));
}

// Where the JSON string opening at `at` ends (just past its closing quote); npos when it does not.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

// Where the member value beginning at `at` ends: the offset of the ',' or '}' that follows it in
// its object. Only strings and brackets are looked at, so a value that is not JSON is passed over
// as well; npos when the text ends first.
std::size_t value_end(std::string_view text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == std::string_view::npos) return i;
      --i;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return c == '}' ? i : std::string_view::npos;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The id of a request line that was refused, when it can be read all the same: the line's object is
// walked member by member, passing over values without reading them (an `Infinity` or an escaped
// lone surrogate elsewhere does not matter), and the last "id" member's value is read on its own
// (within the depth it may take inside the line). Null when the line is no object, its members
// cannot be told apart, or the id is unreadable.
json readable_id(std::string_view text) {
  auto skip_blanks = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  };
  std::size_t i = skip_blanks(0);
  if (i >= text.size() || text[i] != '{') return nullptr;
  json id;
  for (i = skip_blanks(i + 1); i < text.size() && text[i] != '}'; i = skip_blanks(i + 1)) {
    if (text[i] != '"') return id;
    const std::size_t key_end = string_end(text, i);
    if (key_end == std::string_view::npos) return id;
    const auto key = support::parse_json_within_depth(text.substr(i, key_end - i));
    i = skip_blanks(key_end);
    if (i >= text.size() || text[i] != ':') return id;
    const std::size_t end = value_end(text, i + 1);
    if (end == std::string_view::npos) return id;
    if (key && key->is_string() && *key == "id") {
      auto value = support::parse_json_within_depth(text.substr(i + 1, end - i - 1), support::kJsonDepthLimit - 1);
      id = value ? std::move(*value) : json();
    }
    i = end;
    if (text[i] == '}') break;
  }
  return id;
}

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
  std::_Exit(code.is_number_integer() ? code.get<int>() : 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc)
      data_dir = argv[++i];
    else
      return usage();
  }
  if (!data_dir) return usage();

  // Standard output is the answer channel: every log line goes to standard error.
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("ombrel-cmd", std::make_shared<spdlog::sinks::stderr_sink_mt>()));

  // The folder's lock comes before anything else touches the store: a second runner (or window)
  // on a folder in use says so and leaves the store as it is.
  auto lock = app_state::DataDirLock::acquire(*data_dir);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().message.c_str());
    return 1;
  }

  support::Runtime runtime;
  auto created =
      boost::asio::co_spawn(runtime.executor(), app_state::AppState::create(runtime.executor(), std::move(*lock)),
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
  held_messages::HeldMessages::start_status_forwarder(state->held, state->executor, events);
  auto arrivals = std::make_shared<application::Arrivals>();
  application::Dispatcher dispatcher(runtime, state, events, exit_control, arrivals);

  // The exit control may be called by a command while stdin is still open.
  std::thread exit_watch([&] {
    tracker.wait_exit();
    finish_and_exit(out, tracker, *tracker.exit_code());
  });
  exit_watch.detach();

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = read_request(text);
    if (!request) {
      out.line(answer_line("{\"err\":" + compact("Invalid request line: " + request.error()), readable_id(text)));
      continue;
    }
    tracker.started();
    auto responder = std::make_shared<LineResponder>(out, tracker, std::move(request->id));
    application::invoke_handler(dispatcher, support::Invocation{request->command, std::move(request->args), responder},
                                arrivals->next());
  }

  tracker.wait_idle(std::chrono::hours(1));
  if (auto code = tracker.exit_code()) finish_and_exit(out, tracker, *code);
  // The end of input ends the process as a quit does, once the start's settling of the keyring
  // (which holds the connection change) is done: the store is never closed, so its log is emptied
  // into the file first (a failure is logged by the store).
  boost::asio::co_spawn(
      runtime.executor(),
      [&state]() -> support::awaitable<void> { auto settled = co_await state->connection_change.lock(); },
      boost::asio::use_future)
      .get();
  boost::asio::co_spawn(runtime.executor(), state->database->truncate_log(), boost::asio::use_future).get();
  std::_Exit(0);
}
