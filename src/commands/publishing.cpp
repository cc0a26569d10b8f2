// Publishing a queue's staged actions in one tracked run ("publish_staged_actions").
#include "commands/handlers.hpp"
#include "publish_run/publish_run.hpp"
#include "records/staged.hpp"

namespace ombrel::commands {

support::awaitable<Outcome> publish_staged_actions(Context context, records::PublishStagedActionsRequest request) {
  auto summary = co_await publish_run::publish_queue(context.state, context.events, request.queue_id);
  if (!summary) co_return failed(std::move(summary).error());
  co_return records::to_json(*summary);
}

}  // namespace ombrel::commands
