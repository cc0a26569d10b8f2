// "get_policy_acceptance" and "record_policy_acceptance": whether the stored acceptance of the
// policy documents matches the version this build presents, and recording a new one.
#include "commands/handlers.hpp"
#include "database/database.hpp"
#include "records/view_state.hpp"
#include "support/time.hpp"

namespace ombrel::commands {

support::awaitable<Outcome> get_policy_acceptance(Context context, std::string_view, Payload) {
  auto status = co_await context.state->database->get_policy_acceptance();
  if (!status) co_return failed(AppError::from_database_error(status.error().display_text()));
  co_return records::to_json(*status);
}

support::awaitable<Outcome> record_policy_acceptance(Context context, std::string_view, Payload) {
  records::StoredPolicyAcceptance stored = records::accept_current_policy(support::utc_now());
  std::string value = records::to_json(stored);
  auto upsert = [value = std::move(value)](database::Connection& connection) {
    return connection.execute(database::Database::upsert_setting_sql,
                              {database::Value(std::string("policy_acceptance")), database::Value(value)});
  };
  // The job is handed over before the co_await: g++ 12 copies class temporaries of a co_await
  // expression bytewise, which breaks a captured string.
  auto operation = context.state->database->write(std::move(upsert));
  auto written = co_await std::move(operation);
  if (!written) co_return failed(AppError::from_database_error(written.error().display_text()));
  co_return records::to_json(records::policy_acceptance_status(stored));
}

}  // namespace ombrel::commands
