#include "app_state/connection.hpp"

#include "app_state/preferences.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

namespace ombrel::app_state {

Connection::Connection(std::filesystem::path preferences_path, std::shared_ptr<const support::HeldFolder> folder,
                       std::optional<std::string> data_folder)
    : preferences_path_(std::move(preferences_path)),
      folder_(std::move(folder)),
      data_folder_(data_folder ? std::move(*data_folder) : preferences_path_.parent_path().string()) {}

void Connection::begin_loading() { loading_.store(true); }

void Connection::restore(std::optional<records::AwsConfig> choice, records::CredentialPreferences preferences) {
  aws_config_.set(std::move(choice));
  credential_preferences_.set(std::move(preferences));
  loading_.store(false);
  restored_.notify_waiters();
}

support::awaitable<void> Connection::loaded() {
  if (!loading_.load()) co_return;
  const support::Executor executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Registered before the look, so that a restore after it still wakes this wait.
    auto wakeup = restored_.register_waiter(executor);
    if (!loading_.load()) co_return;
    co_await wakeup->wait_until(std::chrono::steady_clock::time_point::max());
  }
}

std::optional<records::AwsConfig> Connection::current_aws_config() const { return aws_config_.copy(); }

records::CredentialPreferences Connection::credential_preferences() const { return credential_preferences_.copy(); }

std::string Connection::identity_in(const std::string& region) const {
  const auto current = current_aws_config();
  return sqs_service::connection_identity(current ? current->with_region(region)
                                                  : records::AwsConfig::environment(region));
}

ConnectionSnapshot Connection::snapshot() const {
  ConnectionSnapshot snapshot;
  snapshot.generation = service_cache_.generation();
  snapshot.config = current_aws_config();
  return snapshot;
}

std::size_t Connection::loaded_sdk_configs() const {
  return sdk_configs_.read([](const auto& configs) { return configs.size(); });
}

sqs_service::SdkConfigPtr Connection::sdk_config(const records::AwsConfig& config, std::uint64_t generation) {
  const std::string key = sqs_service::service_cache_key(config);
  if (auto found = sdk_configs_.read([&](const auto& configs) -> sqs_service::SdkConfigPtr {
        auto it = configs.find(key);
        return it == configs.end() ? nullptr : it->second;
      })) {
    return found;
  }
  // Loaded without a lock; when two loads race, the one stored first stays. A connection change
  // advances the generation before it empties the map, so a load of the old choice that finishes
  // afterwards is used once and not kept.
  auto loaded = sqs_service::load_sdk_config(config);
  return sdk_configs_.write([&](auto& configs) -> sqs_service::SdkConfigPtr {
    if (generation != service_cache_.generation()) return loaded;
    return configs.try_emplace(key, std::move(loaded)).first->second;
  });
}

support::awaitable<std::expected<SqsService, AppError>> Connection::sqs_service(std::string region) {
  return lookup(shared_from_this(), std::move(region));
}

support::awaitable<std::expected<SqsService, AppError>> Connection::lookup(std::shared_ptr<Connection> self,
                                                                           std::string region) {
  co_await self->loaded();
  auto [generation, current] = self->snapshot();
  records::AwsConfig choice = current ? current->with_region(region) : records::AwsConfig::environment(region);
  std::string key = sqs_service::service_cache_key(choice);

  auto build = [self, choice, key, generation]() -> support::awaitable<std::expected<SqsService, AppError>> {
    auto built = co_await sqs_service::connect(choice, self->sdk_config(choice, generation));
    if (!built) {
      support::log::warn("ombrel_lib::app_state", "SQS service construction failed for {}: {}",
                         sqs_service::shown_service_cache_key(choice), built.error().display_text());
    }
    co_return built;
  };
  auto result = co_await self->service_cache_.get_or_build(key, build, generation);
  if (!result) {
    // The next build loads the configuration afresh (credentials renewed meanwhile are picked up).
    self->sdk_configs_.write([&](auto& configs) { configs.erase(key); });
  } else {
    // What it receives belongs to the endpoint and region of the choice it was built from.
    result->connection = sqs_service::connection_identity(choice);
  }
  co_return result;
}

// Writes the preferences, then makes `config` the current choice with the caches emptied. The
// choice is stored before the caches are emptied: a lookup that read the old choice read the old
// generation too, and what it builds is not kept (see ConnectionSnapshot).
std::expected<SavedPreferences, AppError> Connection::install(std::optional<records::AwsConfig> config,
                                                              records::CredentialPreferences preferences) {
  // Written in the held folder wherever it is now (`support::held_files`); a deleted one takes none.
  if (folder_ && !folder_->present())
    return std::unexpected(AppError::internal(std::string(support::kFolderDeletedMessage)));
  SavedPreferences saved =
      OMBREL_TRY(save_credential_preferences(preferences_path_, preferences, credential_preferences(), data_folder_));
  aws_config_.set(std::move(config));
  service_cache_.clear();
  sdk_configs_.write([](auto& configs) { configs.clear(); });
  // A choice whose secret was not stored holds for this run only: the file keeps the former record,
  // and so does the record the page reads.
  if (!saved.secret_not_stored) credential_preferences_.set(std::move(preferences));
  return saved;
}

std::expected<SavedPreferences, AppError> Connection::apply_aws_config(const records::AwsConfig& config) {
  records::CredentialPreferences preferences = credential_preferences();
  preferences.saved_config = storable_config(config);
  if (const auto* aws = config.aws()) {
    if (const auto* profile = aws->credential_type.profile_name()) preferences.last_used_profile = *profile;
  }
  return install(config, std::move(preferences));
}

std::expected<SavedPreferences, AppError> Connection::forget_connection() {
  // The empty record names no secret to store.
  return install(std::nullopt, records::CredentialPreferences{});
}

}  // namespace ombrel::app_state
