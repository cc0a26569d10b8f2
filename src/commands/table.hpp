#pragma once
// The table of commands: the one place that decides what is a command. Each entry binds a command's
// name, the keys of its arguments in decoding order and its handler, whose parameters after the
// context give the arguments' types:
//
//   command<&get_queue_details>("get_queue_details", "queueUrl", "region")
//   // support::awaitable<Outcome> get_queue_details(Context, std::string queue_url, std::string region);
//
// The entry's task reads every argument before the handler runs; the first one that does not read
// ends the command with the reader's refusal text (see records/commands.hpp). "get_log_directory" and
// "get_startup_progress" are answered at once, on the calling thread, from what is known before the
// state is built (`StartupFacts`): the program answers them while the state is still being built.
#include "commands/command.hpp"
#include "records/commands.hpp"
#include "records/lifecycle.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ombrel::commands {

using records::Arguments;

// Reads the argument `key` of `command` and gives its refusal text, or none when it reads: the
// reader of the argument's type, `records::check_argument<T>`.
using ArgumentCheck = std::optional<std::string> (*)(std::string_view command, std::string_view key,
                                                     const Arguments& arguments);

struct Argument {
  std::string_view key;  // "request", "awsConfig", "queueUrl", ...
  ArgumentCheck check;
};

// No command takes more arguments than this.
inline constexpr std::size_t kMostArguments = 3;

// What a command answered at once reads: both are known before the state is built.
struct StartupFacts {
  std::filesystem::path data_dir;
  records::StartupProgress progress;
};

struct Command {
  std::string_view name;
  std::array<Argument, kMostArguments> argument_slots{};
  std::size_t argument_count = 0;
  // The command's task: reads the arguments, then runs the handler. Null for a command answered at once.
  support::awaitable<Outcome> (*run)(const Command& command, Context context, Arguments arguments) = nullptr;
  // The result text (JSON) of a command answered at once; null for every other command.
  std::string (*answer_at_once)(const StartupFacts& facts) = nullptr;
  // For a command that acts on one queue in the order the queue's commands came: the queue id its
  // arguments name (none when they name none; the task then refuses them). Null for other commands.
  std::optional<std::string> (*queue_of)(const Arguments& arguments) = nullptr;
  // For a command that acts on every queue (the release of everything held, a connection change, a
  // purge): it takes its place among the commands of every queue as it arrives, and acts after them.
  bool in_every_queue_order = false;
  // For the fetch: the queue URL its arguments name, under which it is known from its arrival
  // (none when they name none). Null for other commands.
  std::optional<std::string> (*fetched_url_of)(const Arguments& arguments) = nullptr;

  // The arguments in decoding order; empty for a command without arguments.
  std::span<const Argument> arguments() const { return {argument_slots.data(), argument_count}; }
};

// Every command, in table order.
std::span<const Command> command_table();
// The command of that exact (bytewise, case-sensitive) name, or nullptr.
const Command* find_command(std::string_view name);

namespace table {

template <auto handler>
struct Bound;

// A handler taking the arguments `Ts...` after its context.
template <class... Ts, support::awaitable<Outcome> (*handler)(Context, Ts...)>
struct Bound<handler> {
  static_assert(sizeof...(Ts) <= kMostArguments);

  static support::awaitable<Outcome> run([[maybe_unused]] const Command& command, Context context,
                                         [[maybe_unused]] Arguments arguments) {
    // The handler's task is made in a statement of its own, then awaited.
    if constexpr (sizeof...(Ts) == 0) {
      auto task = handler(std::move(context));
      co_return co_await std::move(task);
    } else {
      auto read = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return records::read_arguments<std::decay_t<Ts>...>(command.name, arguments, command.argument_slots[I].key...);
      }(std::index_sequence_for<Ts...>{});
      if (!read) co_return refused(std::move(read).error());
      auto task = std::apply([&](auto&&... values) { return handler(std::move(context), std::move(values)...); },
                             std::move(*read));
      co_return co_await std::move(task);
    }
  }

  template <class... Keys>
  static constexpr Command entry(std::string_view name, Keys... keys) {
    static_assert(sizeof...(Keys) == sizeof...(Ts), "one key per argument of the handler");
    Command command{.name = name, .argument_count = sizeof...(Ts), .run = &run};
    if constexpr (sizeof...(Ts) > 0) {
      const std::array<std::string_view, sizeof...(Ts)> names{keys...};
      const std::array<ArgumentCheck, sizeof...(Ts)> checks{&records::check_argument<std::decay_t<Ts>>...};
      for (std::size_t i = 0; i < sizeof...(Ts); ++i) command.argument_slots[i] = Argument{names[i], checks[i]};
    }
    return command;
  }
};

}  // namespace table

// The entry of a command run as a task by `handler`, its arguments read under `keys` in order.
template <auto handler, class... Keys>
constexpr Command command(std::string_view name, Keys... keys) {
  return table::Bound<handler>::entry(name, std::string_view(keys)...);
}

// The same entry, acting on the queue that `queue_of` finds in its arguments in the order that
// queue's commands came.
constexpr Command in_queue_order(Command entry, std::optional<std::string> (*queue_of)(const Arguments&)) {
  entry.queue_of = queue_of;
  return entry;
}

// The same entry, acting on every queue after the commands of any queue that came before it, and
// before those that come after it.
constexpr Command in_every_queue_order(Command entry) {
  entry.in_every_queue_order = true;
  return entry;
}

// The same entry, a fetch known by the queue URL that `fetched_url_of` finds in its arguments from
// the moment it arrives.
constexpr Command known_as_it_arrives(Command entry, std::optional<std::string> (*fetched_url_of)(const Arguments&)) {
  entry.fetched_url_of = fetched_url_of;
  return entry;
}

}  // namespace ombrel::commands
