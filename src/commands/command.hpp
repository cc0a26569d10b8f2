#pragma once
// What every command handler sees and gives back. The dispatcher starts each command as a task;
// the handler decodes its arguments (refusing them with the decoder's text before doing anything),
// runs, and answers with its result as compact JSON text or with an AppError.
#include "app_state/app_state.hpp"
#include "support/command_bridge.hpp"
#include "records/app_error.hpp"
#include "records/commands.hpp"
#include "support/async.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel::commands {

using records::AppError;

// The log target of the command handlers.
inline constexpr std::string_view kLogTarget = "ombrel_lib::commands";

// The context a command may borrow: the shared state, the page's event sink and the exit control.
struct Context {
  app_state::AppStatePtr state;
  std::shared_ptr<support::EventSink> events;
  std::shared_ptr<support::ExitControl> exit;
};

// The invocation's arguments: a JSON value, or raw bytes, which no command accepts.
using Payload = records::ArgumentsPayload;
static_assert(std::is_same_v<Payload, std::variant<nlohmann::json, support::BytesPayload>>);

// Arguments that could not be read, refused with a plain text before the handler ran.
struct Refusal {
  std::string text;
};

using Failure = std::variant<AppError, Refusal>;
// Success: the result as compact JSON text ("null" for a command without a result).
using Outcome = std::expected<std::string, Failure>;

using Handler = support::awaitable<Outcome> (*)(Context context, std::string_view command, Payload payload);

// The handler of a command name, or nullptr when the name is not one of the commands. The name is
// matched exactly (bytewise, case-sensitive).
Handler find_handler(std::string_view command);

// The text of "get_log_directory", which the dispatcher answers at once on the calling thread: the
// logs folder of the state's data folder.
std::string get_log_directory(const app_state::AppState& state);

inline Outcome ok_null() { return std::string("null"); }

// A refused argument (the reader's full "invalid args ..." text) as a command's outcome.
inline Outcome refused(std::string text) { return std::unexpected(Failure(Refusal{std::move(text)})); }
inline Outcome failed(AppError error) { return std::unexpected(Failure(std::move(error))); }

}  // namespace ombrel::commands
