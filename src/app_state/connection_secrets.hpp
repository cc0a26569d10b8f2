#pragma once
// The connection secrets Ombrel put in the system keyring (the Secret Service). The keyring holds
// the saved choice's secret and no other: every start that reaches it makes it so by a search,
// whatever the records say. app_settings keeps two records, which only decide what a purge answers
// while the keyring cannot be asked (the keyring outlives the store, so purges keep both):
// - database::kStoredSecretsSetting: set while the keyring may hold a connection secret that
//   Ombrel stored (set before a store, kept when a store was given up on unanswered, forgotten once
//   a deletion that spares nothing is made);
// - database::kOwedSecretDeletionSetting: set while the secrets that no saved choice names may
//   still be in the keyring because a purge, a save or a start could not delete them; it stays
//   until a search finds them gone.
// A keyring that could not be asked answers the purge with its failure while either record is set,
// and owes nothing when neither is: a store from an older version, which kept no record, counts its
// saved SQS-compatible choice as stored. Failures to read or write the records are logged; one that
// cannot be read counts as set. A save and the whole purge each hold `AppState::connection_change`
// throughout, so they run one at a time.
#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "records/app_error.hpp"
#include "records/connection.hpp"
#include "support/async.hpp"

#include <expected>
#include <optional>
#include <string>

namespace ombrel::app_state {

// Makes `config` the current connection choice (Connection::apply_aws_config) and keeps the records:
// a secret about to be stored is recorded first, and stays recorded when its store was given up on
// unanswered; a deletion of the earlier secrets that the keyring did not make is owed.
support::awaitable<std::expected<SavedPreferences, AppError>> save_connection(AppState& state,
                                                                              const records::AwsConfig& config);

// The purge's end, with `AppState::connection_change` held by the purge from its start: forgets the
// connection (Connection::forget_connection), which deletes every connection secret in the keyring.
// Answers nothing when they are gone, or when none ever reached a keyring; otherwise the keyring's
// failure (outside text), the deletion then owed to the next starts. Fails when the empty
// preferences cannot be written, or when a deletion the keyring did not make cannot be recorded as
// owed.
support::awaitable<std::expected<std::optional<std::string>, AppError>> forget_connection_and_secrets(
    AppState& state, const support::AsyncMutex::Guard& connection_change);

// The save that app_settings records as holding the saved choice's item
// (database::kSavedSecretItemSetting); none when it is not recorded or cannot be read.
support::awaitable<std::optional<std::string>> saved_secret_item(database::Database& database);

// At a start, with the preferences as read (`load_preferences`): records a secret an older version
// stored and the item that holds the saved choice's secret, and deletes every item of the data
// folder but the saved choice's, owed or not. A file that is not there or gives no record proves nothing:
// then nothing is deleted; one that names no choice spares the item the store records as saved.
support::awaitable<void> settle_connection_secrets(database::Database& database, const LoadedPreferences& loaded,
                                                   const std::string& data_folder);

}  // namespace ombrel::app_state
