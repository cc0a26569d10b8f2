// "get_policy_acceptance" and "record_policy_acceptance": whether the stored acceptance of the
// policy documents matches the version this build presents, and recording a new one.
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "records/view_state.hpp"
#include "support/time.hpp"

namespace ombrel::commands {

support::awaitable<Outcome> get_policy_acceptance(Context context) {
  auto status = co_await context.state->database->get_policy_acceptance();
  if (!status) co_return failed(status.error());
  co_return records::to_json(*status);
}

support::awaitable<Outcome> record_policy_acceptance(Context context) {
  const records::StoredPolicyAcceptance stored = records::accept_current_policy(support::utc_now());
  auto written = co_await context.state->database->record_policy_acceptance(stored);
  if (!written) co_return failed(written.error());
  co_return records::to_json(records::policy_acceptance_status(stored));
}

}  // namespace ombrel::commands
