#pragma once
// The command boundary's readers: the argument readers the command table runs before a handler,
// and the reader of a call as text (the shell's messages, the headless runner's lines).
//
//   auto request = records::read_argument<FetchMessagesRequest>("fetch_messages", "request", arguments);
//   auto args = records::read_arguments<std::string, std::string>("get_queue_details", arguments,
//                                                                 "queueUrl", "region");
//
// A refusal is the plain text "invalid args `{key}` for command `{command}`: {reason}", where the
// reason is "command {command} missing required key {key}" for an absent argument (or arguments that
// are not an object), "command {command} expected a value for key {key} but the IPC call used a bytes
// payload" for raw bytes, and otherwise the reader's message ("invalid type: null, expected struct
// FetchMessagesRequest", "missing field `queue_id`", ...). Any record type, std::string (a text
// argument) and std::vector<std::string> (a list of text) can be read.
#include "records/codec.hpp"
#include "support/command_bridge.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace ombrel::records {

// The arguments of one invocation: the parsed JSON document, or raw bytes.
using Arguments = support::Arguments;

// One command call as a carrier receives it in text (a message from the page, a request line of
// the headless runner): {"cmd": name, "args": value, "id": value}, "args" and "id" optional.
struct CommandCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // an empty object when the call has none
  nlohmann::json id;                               // null when the call has none
};

enum class CallFault {
  too_deep,    // nested deeper than the readers take
  not_json,    // not JSON text
  not_a_call,  // JSON, but not an object with a text "cmd"
};

struct CallRefusal {
  CallFault fault;
  // The reader's reason: "recursion limit exceeded at line 1 column 129", "invalid JSON", or
  // "not a command call". Each carrier words its refusal around it.
  std::string reason;
};

// Reads a call without ever copying its values: nesting past the readers' limit is refused before a
// value is built, and the command, its arguments and its id are moved out of the parsed document.
std::expected<CommandCall, CallRefusal> read_command_call(std::string_view text);

// "Command {name} not found", the name as `support::shown_text` shows a name (escaped, cut).
std::string command_not_found_text(std::string_view name);
// "JSON error: {message}".
std::string json_error_text(std::string_view message);
// "invalid args `{key}` for command `{command}`: {reason}", the reason (which may quote the value
// refused) as `support::shown_text` shows a message.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Reads the argument `key` of `command` from a parsed arguments object.
template <class T>
std::expected<T, std::string> read_argument(std::string_view command, std::string_view key,
                                            const nlohmann::json& arguments) {
  const nlohmann::json* value = nullptr;
  if (arguments.is_object()) {
    if (auto it = arguments.find(key); it != arguments.end()) value = &*it;
  }
  if (value == nullptr) {
    return std::unexpected(invalid_args_text(
        key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  auto read = codec::read_argument_value<T>(*value);
  if (!read) return std::unexpected(invalid_args_text(key, command, read.error()));
  return read;
}

// Reads the argument `key` of `command` from an invocation's arguments.
template <class T>
std::expected<T, std::string> read_argument(std::string_view command, std::string_view key,
                                            const Arguments& arguments) {
  if (const auto* object = std::get_if<nlohmann::json>(&arguments)) return read_argument<T>(command, key, *object);
  return std::unexpected(invalid_args_text(key, command,
                                           "command " + std::string(command) + " expected a value for key " +
                                               std::string(key) + " but the IPC call used a bytes payload"));
}

// Reads the argument `key` of `command` as a `T` and gives the refusal text, or none when it reads.
template <class T>
std::optional<std::string> check_argument(std::string_view command, std::string_view key,
                                          const Arguments& arguments) {
  auto read = read_argument<T>(command, key, arguments);
  if (read) return std::nullopt;
  return std::move(read).error();
}

// Reads several arguments in order; the first refusal ends the reading.
template <class... Ts, class... Keys>
  requires(sizeof...(Ts) == sizeof...(Keys))
std::expected<std::tuple<Ts...>, std::string> read_arguments(std::string_view command, const Arguments& arguments,
                                                             Keys... keys) {
  std::tuple<std::optional<Ts>...> read;
  std::optional<std::string> refusal;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    const std::array<std::string_view, sizeof...(Keys)> names{std::string_view(keys)...};
    (
        [&] {
          if (refusal) return;
          using T = std::tuple_element_t<I, std::tuple<Ts...>>;
          auto value = read_argument<T>(command, names[I], arguments);
          if (value) {
            std::get<I>(read) = std::move(*value);
          } else {
            refusal = std::move(value).error();
          }
        }(),
        ...);
  }(std::index_sequence_for<Ts...>{});
  if (refusal) return std::unexpected(std::move(*refusal));
  return std::apply([](auto&&... values) { return std::tuple<Ts...>(std::move(*values)...); }, std::move(read));
}

}  // namespace ombrel::records
