// Whom the current connection acts as: the caller identity with the account alias
// ("get_aws_identity"), and the caller's IAM policies ("get_identity_policy_context", bounded by
// its time limit). Both answer null when no connection choice is stored and send nothing then.
#include "commands/handlers.hpp"
#include "sqs_service/identity.hpp"
#include "support/log.hpp"

namespace ombrel::commands {

support::awaitable<Outcome> get_aws_identity(Context context) {
  co_await context.state->connection->loaded();
  auto [generation, config] = context.state->connection->snapshot();
  if (!config) co_return ok_null();
  auto sdk_config = context.state->connection->sdk_config(*config, generation);
  auto identity = co_await sqs_service::load_caller_identity(std::move(sdk_config), std::move(*config));
  if (!identity) {
    support::log::warn(kLogTarget, "get_aws_identity failed: {}", identity.error().display_text());
    co_return failed(std::move(identity).error());
  }
  co_return records::to_json(*identity);
}

support::awaitable<Outcome> get_identity_policy_context(Context context) {
  co_await context.state->connection->loaded();
  auto [generation, config] = context.state->connection->snapshot();
  if (!config) co_return ok_null();
  // Loading the configuration does not count against the time limit.
  auto sdk_config = context.state->connection->sdk_config(*config, generation);
  auto policy_context =
      co_await sqs_service::load_identity_policy_context_with_timeout(std::move(sdk_config), std::move(*config));
  if (!policy_context) {
    support::log::warn(kLogTarget, "get_identity_policy_context failed: {}", policy_context.error().display_text());
    co_return failed(std::move(policy_context).error());
  }
  co_return records::to_json(*policy_context);
}

}  // namespace ombrel::commands
