// The per-region SQS service of the current connection choice, through the service cache.
#include "app_state/app_state.hpp"

#include "app_state/preferences.hpp"
#include "support/log.hpp"
#include "support/result.hpp"

namespace ombrel::app_state {

std::optional<records::AwsConfig> current_aws_config(const AppState& state) { return state.aws_config.copy(); }

records::CredentialPreferences credential_preferences(const AppState& state) {
  return state.credential_preferences.copy();
}

ConnectionSnapshot connection_snapshot(const AppState& state) {
  ConnectionSnapshot snapshot;
  snapshot.generation = state.service_cache.generation();
  snapshot.config = current_aws_config(state);
  return snapshot;
}

sqs_service::SdkConfigPtr sdk_config(AppState& state, const records::AwsConfig& config, std::uint64_t generation) {
  const std::string key = sqs_service::service_cache_key(config);
  if (auto found = state.sdk_configs.read([&](const auto& configs) -> sqs_service::SdkConfigPtr {
        auto it = configs.find(key);
        return it == configs.end() ? nullptr : it->second;
      })) {
    return found;
  }
  // Loaded without a lock; when two loads race, the one stored first stays. A connection change
  // advances the generation before it empties the map, so a load of the old choice that finishes
  // afterwards is used once and not kept.
  auto loaded = sqs_service::load_sdk_config(config);
  return state.sdk_configs.write([&](auto& configs) -> sqs_service::SdkConfigPtr {
    if (generation != state.service_cache.generation()) return loaded;
    return configs.try_emplace(key, std::move(loaded)).first->second;
  });
}

support::awaitable<std::expected<SqsService, AppError>> sqs_service(AppStatePtr state, std::string region) {
  auto [generation, current] = connection_snapshot(*state);
  records::AwsConfig choice = current ? current->with_region(region) : records::AwsConfig::environment(region);
  std::string key = sqs_service::service_cache_key(choice);

  auto build = [state, choice, key, generation]() -> support::awaitable<std::expected<SqsService, AppError>> {
    auto built = co_await sqs_service::connect(choice, sdk_config(*state, choice, generation));
    if (!built) {
      support::log::warn("ombrel_lib::app_state", "SQS service construction failed for {}: {}", key,
                         built.error().display_text());
    }
    co_return built;
  };
  auto result = co_await state->service_cache.get_or_build(key, build, generation);
  if (!result) {
    // The next build loads the configuration afresh (credentials renewed meanwhile are picked up).
    state->sdk_configs.write([&](auto& configs) { configs.erase(key); });
  }
  co_return result;
}

namespace {

// Writes the preferences, then makes `config` the current choice with the caches emptied. The
// choice is stored before the caches are emptied: a lookup that read the old choice read the old
// generation too, and what it builds is not kept (see ConnectionSnapshot).
std::expected<void, AppError> install_connection(AppState& state, std::optional<records::AwsConfig> config,
                                                 records::CredentialPreferences preferences) {
  OMBREL_TRY_VOID(save_credential_preferences(state.preferences_path, preferences));
  state.aws_config.set(std::move(config));
  state.service_cache.clear();
  state.sdk_configs.write([](auto& configs) { configs.clear(); });
  state.credential_preferences.set(std::move(preferences));
  return {};
}

}  // namespace

std::expected<void, AppError> apply_aws_config(AppState& state, const records::AwsConfig& config) {
  records::CredentialPreferences preferences = credential_preferences(state);
  preferences.saved_config = storable_config(config);
  if (const auto* aws = config.aws()) {
    if (const auto* profile = aws->credential_type.profile_name()) preferences.last_used_profile = *profile;
  }
  return install_connection(state, config, std::move(preferences));
}

std::expected<void, AppError> forget_connection(AppState& state) {
  return install_connection(state, std::nullopt, records::CredentialPreferences{});
}

}  // namespace ombrel::app_state
