// The connection commands: proving the current choice in a region ("test_aws_connection"), proving
// a typed choice without storing it ("test_aws_connection_with_config"), making a choice the current
// one ("set_aws_credentials"), and reading the choice, the saved preferences and the AWS profiles.
#include "app_state/connection_secrets.hpp"
#include "commands/handlers.hpp"
#include "held_messages/held_messages.hpp"
#include "sqs_service/profiles.hpp"
#include "sqs_service/service.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "support/text.hpp"

namespace ombrel::commands {

support::awaitable<Outcome> test_aws_connection(Context context, std::string region) {
  auto service = co_await context.state->connection->sqs_service(std::move(region));
  if (!service) {
    support::log::error(kLogTarget, "AWS connection test failed: {}", service.error().display_text());
    co_return failed(std::move(service).error());
  }
  co_return std::string("true");
}

support::awaitable<Outcome> test_aws_connection_with_config(Context, records::AwsConfig config) {
  // An endpoint that does not answer within the check's limit is said so, not told apart from a
  // refusal only by the wait.
  OMBREL_CO_TRY(const bool valid, co_await sqs_service::validate_credentials(std::move(config)));
  co_return std::string(valid ? "true" : "false");
}

support::awaitable<Outcome> set_aws_credentials(Context context, records::AwsConfig config) {
  // The fetches and tails of every queue written before this save register or start first, so that
  // its stop finds them and they receive nothing through the new connection.
  co_await wait_for_turn(context);
  // From here until the answer, a fetch or a live tail waits to register: it receives through the
  // connection the save leaves in use, and one that registered after the stop below would receive
  // through the connection being left, after its release. The commands that need nothing the save
  // decides (a clear, a tail's stop) go on meanwhile, whatever the proof waits for; the commands
  // of every queue written after it wait for its answer.
  const auto changing = keep_until_answered(context, context.state->work->begin_connection_change());
  let_queues_go(context);
  OMBREL_CO_TRY(const bool valid, co_await sqs_service::validate_credentials(config));
  if (!valid) co_return failed(AppError::aws_sdk("Invalid AWS credentials"));
  // The held messages belong to the connection being left: release them while it still holds.
  const held_messages::ReleaseOutcome released = co_await stop_work_and_release_all(context, kTailStopConnectionChange);
  OMBREL_CO_TRY(const auto saved, co_await app_state::save_connection(*context.state, config));
  // What the former connection could not take back stays held while the new one reaches the same
  // endpoint in its region, for a later release; the rest is never sent to another endpoint.
  context.state->held->forget_other_connections();
  // Either way the messages stay hidden for now: the answer says how many, until when and why.
  std::optional<std::string> stay_hidden = stay_hidden_text(released);
  // The choice is in use either way; the page says so, and why, when it holds for this run only.
  // The Secret Service's failure is outside text, shown as such.
  // preferences.json then keeps the connection saved before, if any, for the next start.
  if (saved.secret_not_stored) {
    const bool saved_stays = context.state->connection->credential_preferences().saved_config.has_value();
    co_return records::to_json(records::SessionOnlyConnection{
        "the system keyring did not store its secret (" +
            support::shown_text(saved.secret_not_stored->reason, support::kShownMessageBytes) + ")",
        saved_stays, std::move(stay_hidden)});
  }
  if (!config.is_storable()) {
    co_return records::to_json(
        records::SessionOnlyConnection{"custom endpoints are not remembered", false, std::move(stay_hidden)});
  }
  if (stay_hidden) co_return records::to_json(records::HeldMessagesStayHidden{std::move(*stay_hidden)});
  co_return ok_null();
}

support::awaitable<Outcome> get_credential_preferences(Context context) {
  co_await context.state->connection->loaded();
  co_return records::to_json(context.state->connection->credential_preferences());
}

support::awaitable<Outcome> get_current_aws_config(Context context) {
  co_await context.state->connection->loaded();
  co_return records::to_json(context.state->connection->current_aws_config());
}

support::awaitable<Outcome> list_aws_profiles(Context) {
  OMBREL_CO_TRY(auto profiles, sqs_service::list_aws_profiles());
  co_return records::to_json(profiles);
}

}  // namespace ombrel::commands
