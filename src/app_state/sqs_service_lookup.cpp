// The per-region SQS service of the current connection choice, through the service cache.
#include "app_state/app_state.hpp"

#include "support/log.hpp"

namespace ombrel::app_state {

std::optional<records::AwsConfig> current_aws_config(const AppState& state) { return state.aws_config.copy(); }

sqs_service::SdkConfigPtr sdk_config(AppState& state, const records::AwsConfig& config) {
  const std::string key = sqs_service::service_cache_key(config);
  if (auto found = state.sdk_configs.read([&](const auto& configs) -> sqs_service::SdkConfigPtr {
        auto it = configs.find(key);
        return it == configs.end() ? nullptr : it->second;
      })) {
    return found;
  }
  // Loaded without a lock; when two loads race, the one stored first stays.
  auto loaded = sqs_service::load_sdk_config(config);
  return state.sdk_configs.write([&](auto& configs) { return configs.try_emplace(key, std::move(loaded)).first->second; });
}

support::awaitable<std::expected<SqsService, AppError>> sqs_service(AppStatePtr state, std::string region) {
  auto current = current_aws_config(*state);
  records::AwsConfig choice = current ? current->with_region(region) : records::AwsConfig::environment(region);
  std::string key = sqs_service::service_cache_key(choice);

  auto build = [state, choice, key]() -> support::awaitable<std::expected<SqsService, AppError>> {
    auto built = co_await sqs_service::connect(choice, sdk_config(*state, choice));
    if (!built) {
      support::log::warn("ombrel_lib::app_state", "SQS service construction failed for {}: {}", key,
                         built.error().display_text());
    }
    co_return built;
  };
  auto result = co_await state->service_cache.get_or_build(key, build);
  if (!result) {
    // The next build loads the configuration afresh (credentials renewed meanwhile are picked up).
    state->sdk_configs.write([&](auto& configs) { configs.erase(key); });
  }
  co_return result;
}

}  // namespace ombrel::app_state
