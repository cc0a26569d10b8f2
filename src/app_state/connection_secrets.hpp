#pragma once
// The connection secrets Ombrel put in the system keyring (the Secret Service). The data folder's
// own files say which items are its (keyring-items.json, keyring_record.hpp): the saved choice's,
// and those it stored and still owes a deletion of. Every save, purge and start that reaches the
// keyring deletes what the record owes; nothing else is ever deleted. A save and the whole purge
// each hold `AppState::connection_change` throughout, so they run one at a time, and so does the
// start's settling. Each runs what may reach the keyring on a thread of its own
// (`support::run_blocking`), as the start's load does: a person at an unlock prompt holds no thread
// of the runtime, so every other command goes on meanwhile.
#include "app_state/app_state.hpp"
#include "app_state/preferences.hpp"
#include "records/app_error.hpp"
#include "records/connection.hpp"
#include "support/async.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ombrel::app_state {

// Makes `config` the current connection choice (Connection::apply_aws_config).
support::awaitable<std::expected<SavedPreferences, AppError>> save_connection(AppState& state,
                                                                              const records::AwsConfig& config);

// The purge's end, with `AppState::connection_change` held by the purge from its start: forgets the
// connection (Connection::forget_connection), which deletes every item the data folder's record
// names. Answers nothing when they are gone; otherwise why they are kept (KeptSecrets: the
// keyring's failure, outside text), the deletion then owed to the next saves and starts unless they
// stay for good. Fails when the empty preferences cannot be written.
support::awaitable<std::expected<std::optional<KeptSecrets>, AppError>> forget_connection_and_secrets(
    AppState& state, const support::AsyncMutex::Guard& connection_change);

// The save that an earlier version recorded in app_settings as holding the saved choice's item
// (database::kSavedSecretItemSetting); none when it is not recorded or cannot be read.
support::awaitable<std::optional<std::string>> saved_secret_item(database::Database& database);

// At a start, with the preferences as read (`load_preferences`): takes a folder an earlier version
// wrote over (with its records in app_settings, which are then removed), and
// deletes every item the folder's record owes. A preferences file or record that is not there or
// cannot be read proves nothing: then nothing is deleted.
support::awaitable<void> settle_connection_secrets(database::Database& database, const LoadedPreferences& loaded,
                                                   const std::filesystem::path& preferences_path,
                                                   const std::string& data_folder);

}  // namespace ombrel::app_state
