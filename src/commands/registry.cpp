// The commands by name: the records' table of the 49 commands decides what is a command; the
// handlers below serve the ones that are built. A command whose subsystem is not built yet reads its
// arguments like any other (refusing them with the same texts) and then answers an Internal error.
#include "app_state/data_dir.hpp"
#include "commands/command.hpp"
#include "commands/handlers.hpp"
#include "records/browsing.hpp"
#include "records/connection.hpp"
#include "records/fetch.hpp"
#include "records/lifecycle.hpp"
#include "records/messages.hpp"
#include "records/queues.hpp"
#include "records/staged.hpp"
#include "records/view_state.hpp"

#include <array>
#include <utility>

namespace ombrel::commands {
namespace {

struct Entry {
  std::string_view name;
  Handler handler;
};

// The built handlers. Later subsystems add theirs here.
constexpr std::array kHandlers = std::to_array<Entry>({
    {"quit_app", &quit_app},
    {"leave_app", &leave_app},
    {"release_held_messages", &release_held_messages},
    {"get_release_status", &get_release_status},
    {"get_release_confirmation", &get_release_confirmation},
    {"record_policy_acceptance", &record_policy_acceptance},
    {"get_policy_acceptance", &get_policy_acceptance},
});

template <class T>
std::optional<std::string> refusal_of(std::string_view command, std::string_view key, const Payload& payload) {
  auto read = records::read_argument<T>(command, key, payload);
  if (read) return std::nullopt;
  return std::move(read).error();
}

using Check = std::optional<std::string> (*)(std::string_view, std::string_view, const Payload&);

// The reader of each record type named by the table.
constexpr std::array kRecordReaders = std::to_array<std::pair<std::string_view, Check>>({
    {"LeaveIntent", &refusal_of<records::LeaveIntent>},
    {"CleanupAction", &refusal_of<records::CleanupAction>},
    {"AwsConfig", &refusal_of<records::AwsConfig>},
    {"ListQueuesRequest", &refusal_of<records::ListQueuesRequest>},
    {"ListMessageMoveTasksRequest", &refusal_of<records::ListMessageMoveTasksRequest>},
    {"StartMessageMoveTaskRequest", &refusal_of<records::StartMessageMoveTaskRequest>},
    {"CancelMessageMoveTaskRequest", &refusal_of<records::CancelMessageMoveTaskRequest>},
    {"FetchMessagesRequest", &refusal_of<records::FetchMessagesRequest>},
    {"CancelFetchRequest", &refusal_of<records::CancelFetchRequest>},
    {"LiveTailRequest", &refusal_of<records::LiveTailRequest>},
    {"GetLiveMessageStatusRequest", &refusal_of<records::GetLiveMessageStatusRequest>},
    {"QueryCachedMessagesRequest", &refusal_of<records::QueryCachedMessagesRequest>},
    {"GetQueueUiStateRequest", &refusal_of<records::GetQueueUiStateRequest>},
    {"SaveQueueUiStateRequest", &refusal_of<records::SaveQueueUiStateRequest>},
    {"RetrieveMessagePayloadRequest", &refusal_of<records::RetrieveMessagePayloadRequest>},
    {"SetPayloadRetrievalSettingsRequest", &refusal_of<records::SetPayloadRetrievalSettingsRequest>},
    {"ListStagedActionsRequest", &refusal_of<records::ListStagedActionsRequest>},
    {"UpsertStagedActionRequest", &refusal_of<records::UpsertStagedActionRequest>},
    {"UpsertStagedActionsRequest", &refusal_of<records::UpsertStagedActionsRequest>},
    {"RemoveStagedActionRequest", &refusal_of<records::RemoveStagedActionRequest>},
    {"ClearStagedActionsRequest", &refusal_of<records::ClearStagedActionsRequest>},
    {"PublishStagedActionsRequest", &refusal_of<records::PublishStagedActionsRequest>},
    {"StagedActionHistoryRequest", &refusal_of<records::StagedActionHistoryRequest>},
    {"ResolveOutcomeUnknownRequest", &refusal_of<records::ResolveOutcomeUnknownRequest>},
    {"AbandonStagedActionDeleteRequest", &refusal_of<records::AbandonStagedActionDeleteRequest>},
});

std::optional<std::string> refusal_of_argument(std::string_view command, const records::ArgumentSpec& argument,
                                               const Payload& payload) {
  switch (argument.kind) {
    case records::ArgumentKind::Text: return refusal_of<std::string>(command, argument.key, payload);
    case records::ArgumentKind::TextList: return refusal_of<std::vector<std::string>>(command, argument.key, payload);
    case records::ArgumentKind::Record:
      for (const auto& [type, check] : kRecordReaders) {
        if (type == argument.type) return check(command, argument.key, payload);
      }
      break;
  }
  return "no reader for argument " + std::string(argument.key) + " of command " + std::string(command);
}

}  // namespace

Handler find_handler(std::string_view command) {
  const records::CommandSpec* entry_spec = records::find_command(command);
  if (entry_spec == nullptr) return nullptr;
  for (const Entry& entry : kHandlers) {
    if (entry.name == entry_spec->name) return entry.handler;
  }
  return &not_available;
}

std::string get_log_directory(const app_state::AppState& state) {
  return app_state::to_valid_utf8((state.data_dir / "logs").native());
}

support::awaitable<Outcome> not_available(Context, std::string_view command, Payload payload) {
  if (const records::CommandSpec* entry_spec = records::find_command(command)) {
    for (const records::ArgumentSpec& argument : entry_spec->arguments) {
      if (auto refusal = refusal_of_argument(command, argument, payload)) co_return refused(std::move(*refusal));
    }
  }
  co_return failed(AppError::internal("Command " + std::string(command) + " is not available yet"));
}

}  // namespace ombrel::commands
