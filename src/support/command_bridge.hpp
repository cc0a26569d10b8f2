#pragma once
// The contract between whatever carries commands from the page (the GTK shell, the headless command
// runner) and the core's dispatcher. The core never sees GTK: it answers through a Responder and
// pushes events through an EventSink.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrel::support {

// Answers one invocation exactly once. Either call may come from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  // Success: the result as compact JSON text.
  virtual void resolve(std::string json_text) = 0;
  // Failure: an AppError object or a plain JSON string.
  virtual void reject(nlohmann::json error) = 0;
};

// Pushes a named event with its JSON payload (compact text) to the page. Returns false when the
// event could not be delivered. May be called from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool emit(std::string_view event, std::string payload_json) = 0;
};

// Ends the process (with a code) or starts it anew; provided by the shell.
class ExitControl {
 public:
  virtual ~ExitControl() = default;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

// Raw bytes sent by the page instead of a JSON document.
using ArgumentBytes = std::vector<std::uint8_t>;

// The arguments of one invocation: the parsed JSON document, or raw bytes (which no command accepts).
using Arguments = std::variant<nlohmann::json, ArgumentBytes>;

struct Invocation {
  std::string command;
  Arguments arguments;
  std::shared_ptr<Responder> responder;
};

}  // namespace ombrel::support
