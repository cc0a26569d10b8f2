/*
 * Finds AWS credentials by trying sources in a fixed order, each of which gives credentials, an
 * error that stops the search, or nothing, which passes it on. A Resolver makes one such search:
 * resolve() walks the sources, profile_credentials() picks the method a profile is set up for, and
 * assumed_role() calls back into it when a role's source is another profile. The profile methods
 * read the config that resolve() loads first. make_credentials_chain() puts the search behind the
 * caching provider, so that it runs again only when credentials are missing or due.
 */
#include "aws/credentials/chain.hpp"

#include "aws/credentials/caching_provider.hpp"
#include "aws/credentials/detail.hpp"
#include "aws/credentials/metadata.hpp"
#include "aws/credentials/process_provider.hpp"
#include "aws/credentials/shared_config.hpp"
#include "aws/credentials/sso.hpp"
#include "aws/credentials/sts.hpp"
#include "support/result.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace ombrel::aws {

namespace {

// A link of the chain: credentials, an error that ends the search, or nothing (try the next link).
using Outcome = std::expected<std::optional<Credentials>, CredentialsError>;

// Makes a source's result final: credentials are wrapped and an error is passed on, so the chain
// does not move past a source that failed.
Outcome found(CredentialsResult result) { return std::optional<Credentials>(OMBREL_TRY(std::move(result))); }

// Having neither key passes the search on, but having just one is an error, so a half-finished
// setup is reported and not hidden by credentials from a later source.
Outcome environment_keys(const Environment& env) {
  auto key_id = env.get("AWS_ACCESS_KEY_ID");
  auto secret = env.get("AWS_SECRET_ACCESS_KEY");
  if (!key_id && !secret) return std::nullopt;
  if (!key_id) return std::unexpected(credentials_error("AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"));
  if (!secret) return std::unexpected(credentials_error("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"));
  Credentials credentials;
  credentials.access_key_id = std::move(*key_id);
  credentials.secret_access_key = std::move(*secret);
  credentials.session_token = env.get("AWS_SESSION_TOKEN");
  credentials.provider_name = "Environment";
  return credentials;
}

// One key is enough, so that a profile with half a pair reaches static_keys() and its error
// instead of being skipped.
bool has_static_keys(const ConfigSection& section) {
  return section_value(section, "aws_access_key_id") || section_value(section, "aws_secret_access_key");
}

CredentialsResult static_keys(const std::string& name, const ConfigSection& section) {
  auto key_id = section_value(section, "aws_access_key_id");
  auto secret = section_value(section, "aws_secret_access_key");
  if (!key_id || !secret) {
    return std::unexpected(credentials_error("profile '{}' must set both aws_access_key_id and aws_secret_access_key",
                                             name));
  }
  Credentials credentials;
  credentials.access_key_id = std::move(*key_id);
  credentials.secret_access_key = std::move(*secret);
  credentials.session_token = section_value(section, "aws_session_token");
  credentials.provider_name = "Profile";
  return credentials;
}

// Serves one search. It keeps references to the options and the token, so both must outlive the
// coroutine that resolve() returns.
class Resolver {
 public:
  Resolver(const ChainOptions& options, const support::CancellationToken& cancel)
      : options_(options), cancel_(cancel) {}

  support::awaitable<CredentialsResult> resolve() {
    // A chosen profile ends the search either way: one that is missing or has no credential
    // settings is an error, and no later source is tried.
    if (options_.profile) {
      OMBREL_CO_TRY(config_, load_shared_config(options_.env));
      const auto& name = *options_.profile;
      if (config_.profile(name) == nullptr) {
        co_return std::unexpected(
            credentials_error("the profile '{}' is not defined in the AWS config or credentials files", name));
      }
      std::vector<std::string> visited;
      OMBREL_CO_TRY(auto credentials, co_await profile_credentials(name, visited));
      if (!credentials) {
        co_return std::unexpected(credentials_error("the profile '{}' holds no credential settings", name));
      }
      co_return std::move(*credentials);
    }

    // Checked before the config is loaded, so that a config file that fails to load does not
    // matter while the environment holds keys.
    OMBREL_CO_TRY(auto from_environment, environment_keys(options_.env));
    if (from_environment) co_return std::move(*from_environment);

    OMBREL_CO_TRY(config_, load_shared_config(options_.env));
    auto name = default_profile_name(options_.env);
    // A missing default profile just passes the search on, and so does an existing one without
    // credential settings. A missing profile that AWS_PROFILE names is an error.
    if (config_.profile(name) != nullptr) {
      std::vector<std::string> visited;
      OMBREL_CO_TRY(auto from_profile, co_await profile_credentials(name, visited));
      if (from_profile) co_return std::move(*from_profile);
    } else if (options_.env.get("AWS_PROFILE")) {
      co_return std::unexpected(credentials_error(
          "the profile '{}' (AWS_PROFILE) is not defined in the AWS config or credentials files", name));
    }

    auto token_file = options_.env.get("AWS_WEB_IDENTITY_TOKEN_FILE");
    auto role_arn = options_.env.get("AWS_ROLE_ARN");
    // Both variables are needed; with only one of them set the search goes on to the metadata
    // sources. Once both are set, the outcome of the exchange is final, even if it is an error.
    if (token_file && role_arn) {
      AssumeRoleRequest request{*role_arn,
                                options_.env.get("AWS_ROLE_SESSION_NAME").value_or(default_role_session_name()),
                                std::nullopt, std::nullopt};
      auto region = sts_region(nullptr);
      co_return co_await web_identity(request, *token_file, region);
    }

    MetadataContext metadata{options_.env, options_.http};
    // A configured container endpoint is final too, error or not. Instance metadata may instead
    // answer with nothing, which leads to the closing error that names the places searched.
    if (container_credentials_configured(options_.env)) co_return co_await container_credentials(metadata, cancel_);
    if (!instance_metadata_disabled(options_.env)) {
      OMBREL_CO_TRY(auto from_instance, co_await instance_metadata_credentials(metadata, cancel_));
      if (from_instance) co_return std::move(*from_instance);
    }
    co_return std::unexpected(credentials_error(
        "no credentials were found in the environment, the shared config and credentials files, web identity, "
        "the container endpoint or instance metadata"));
  }

 private:
  // With no region in the options, a profile that sets `region` to eu-west-1 gives eu-west-1, and
  // a null profile, as for web identity from the environment, gives us-east-1.
  std::string sts_region(const ConfigSection* profile) const {
    if (!options_.region.empty()) return options_.region;
    if (profile != nullptr) {
      if (auto region = section_value(*profile, "region")) return *region;
    }
    return "us-east-1";
  }

  support::awaitable<CredentialsResult> web_identity(const AssumeRoleRequest& request, const std::string& token_file,
                                                     const std::string& region) {
    auto token = detail::read_text_file(token_file);
    if (!token) {
      co_return std::unexpected(
          credentials_error("the web identity token file {} could not be read: {}", token_file, token.error()));
    }
    // Text files often end in a line break that is not part of the token: "abc\r\n" becomes "abc".
    // Leading spaces are kept.
    while (!token->empty() && (token->back() == '\n' || token->back() == '\r' || token->back() == ' '))
      token->pop_back();
    if (token->empty())
      co_return std::unexpected(credentials_error("the web identity token file {} is empty", token_file));
    // Arguments of a co_await are named first: g++ 12 mishandles temporaries there.
    StsTarget target{options_.http, options_.env, region};
    co_return co_await assume_role_with_web_identity(target, request, *token, cancel_);
  }

  // Gets the credentials that assume a role from the place `credential_source` names, matched by
  // exact case. The profile asked for that place, so finding nothing there is an error here, where
  // the default chain would move on.
  support::awaitable<CredentialsResult> named_source(const std::string& profile, const std::string& source) {
    MetadataContext metadata{options_.env, options_.http};
    if (source == "Environment") {
      OMBREL_CO_TRY(auto credentials, environment_keys(options_.env));
      if (!credentials) {
        co_return std::unexpected(credentials_error(
            "profile '{}' takes its source credentials from the environment, but AWS_ACCESS_KEY_ID is not set",
            profile));
      }
      co_return std::move(*credentials);
    }
    if (source == "EcsContainer") co_return co_await container_credentials(metadata, cancel_);
    if (source == "Ec2InstanceMetadata") {
      if (instance_metadata_disabled(options_.env)) {
        co_return std::unexpected(
            credentials_error("profile '{}' takes its source credentials from instance metadata, which "
                              "AWS_EC2_METADATA_DISABLED turns off",
                              profile));
      }
      OMBREL_CO_TRY(auto credentials, co_await instance_metadata_credentials(metadata, cancel_));
      if (!credentials) {
        co_return std::unexpected(credentials_error("profile '{}' takes its source credentials from instance metadata, "
                                                    "but no instance metadata service answered",
                                                    profile));
      }
      co_return std::move(*credentials);
    }
    co_return std::unexpected(credentials_error(
        "profile '{}' has the credential_source '{}'; expected Environment, Ec2InstanceMetadata or EcsContainer",
        profile, source));
  }

  // The credentials of one profile. `visited` holds the profiles of the current source_profile
  // chain, to stop at a loop.
  support::awaitable<Outcome> profile_credentials(const std::string& name, std::vector<std::string>& visited) {
    const auto* section = config_.profile(name);
    if (section == nullptr) co_return std::unexpected(credentials_error("the profile '{}' is not defined", name));
    // With a sourcing b and b sourcing a, `visited` holds a and b when a comes up again, and the
    // error shows a -> b -> a.
    if (std::ranges::find(visited, name) != visited.end()) {
      visited.push_back(name);
      co_return std::unexpected(credentials_error("the source_profile chain loops: {}", fmt::join(visited, " -> ")));
    }
    visited.push_back(name);

    // The order of these checks is the precedence. A role comes first because its profile may also
    // hold the static keys that assume it; testing the keys first would return them without
    // assuming the role.
    if (auto role_arn = section_value(*section, "role_arn")) {
      co_return found(co_await assumed_role(name, *section, *role_arn, visited));
    }
    if (profile_wants_sso(*section)) {
      OMBREL_CO_TRY(auto settings, sso_settings(config_, name, *section));
      SsoContext context{options_.env, options_.http, options_.now};
      co_return found(co_await sso_credentials(context, settings, cancel_));
    }
    if (has_static_keys(*section)) co_return found(static_keys(name, *section));
    if (auto command = section_value(*section, "credential_process")) {
      co_return found(co_await run_credential_process(*command, cancel_));
    }
    // Nothing is not an error at this point: the default chain moves on, while an explicit profile
    // or a source_profile turns it into one.
    co_return std::nullopt;
  }

  // Assumes the role of one profile with credentials from its source. The source is resolved
  // first, so roles can chain: if a has role A and source b, and b has role B and source c, then
  // c's keys assume B and B's credentials assume A.
  support::awaitable<CredentialsResult> assumed_role(const std::string& name, const ConfigSection& section,
                                                     const std::string& role_arn, std::vector<std::string>& visited) {
    if (section_value(section, "mfa_serial")) {
      co_return std::unexpected(credentials_error(
          "profile '{}' requires an MFA code (mfa_serial) to assume its role, and Ombrel cannot prompt for one; "
          "use a profile with temporary credentials instead",
          name));
    }
    AssumeRoleRequest request{role_arn,
                              section_value(section, "role_session_name").value_or(default_role_session_name()),
                              section_value(section, "external_id"), std::nullopt};
    if (auto duration = section_value(section, "duration_seconds")) {
      int seconds = 0;
      auto [end, error] = std::from_chars(duration->data(), duration->data() + duration->size(), seconds);
      // The whole text must be a positive int: "3600" passes, while "3600s" leaves characters
      // unread, "0" and "-5" are not positive, and a number too large for an int sets `error`.
      if (error != std::errc() || end != duration->data() + duration->size() || seconds <= 0) {
        co_return std::unexpected(credentials_error("profile '{}' has an invalid duration_seconds", name));
      }
      request.duration_seconds = seconds;
    }
    auto region = sts_region(&section);
    // A token file takes the place of source credentials, so source_profile and credential_source
    // are not looked at when it is set.
    if (auto token_file = section_value(section, "web_identity_token_file")) {
      co_return co_await web_identity(request, *token_file, region);
    }
    auto source_profile = section_value(section, "source_profile");
    auto credential_source = section_value(section, "credential_source");
    if (source_profile && credential_source) {
      co_return std::unexpected(
          credentials_error("profile '{}' sets both source_profile and credential_source; set only one", name));
    }
    Credentials source;
    if (source_profile) {
      if (*source_profile == name) {
        // A profile may name itself as its source when it holds the keys that assume its role.
        if (!has_static_keys(section)) {
          co_return std::unexpected(credentials_error("the source_profile chain loops: {} -> {}", name, name));
        }
        // The keys are read directly because profile_credentials() already has this name in
        // `visited` and would report a loop.
        OMBREL_CO_TRY(source, static_keys(name, section));
      } else {
        if (config_.profile(*source_profile) == nullptr) {
          co_return std::unexpected(credentials_error("the source_profile '{}' of profile '{}' is not defined",
                                                      *source_profile, name));
        }
        OMBREL_CO_TRY(auto from_source, co_await profile_credentials(*source_profile, visited));
        if (!from_source) {
          co_return std::unexpected(
              credentials_error("the source_profile '{}' of profile '{}' holds no credentials", *source_profile, name));
        }
        source = std::move(*from_source);
      }
    } else if (credential_source) {
      OMBREL_CO_TRY(source, co_await named_source(name, *credential_source));
    } else {
      co_return std::unexpected(credentials_error(
          "profile '{}' sets role_arn without source_profile, credential_source or web_identity_token_file", name));
    }
    StsTarget target{options_.http, options_.env, region};
    co_return co_await assume_role(target, request, source, cancel_);
  }

  const ChainOptions& options_;
  const support::CancellationToken& cancel_;
  SharedConfig config_;
};

class ChainProvider final : public CredentialsProvider {
 public:
  explicit ChainProvider(ChainOptions options) : options_(std::move(options)) {}

  support::awaitable<CredentialsResult> credentials(const support::CancellationToken& cancel) override {
    co_return co_await resolve_credentials(options_, cancel);
  }

 private:
  ChainOptions options_;
};

}  // namespace

support::awaitable<CredentialsResult> resolve_credentials(const ChainOptions& options,
                                                          const support::CancellationToken& cancel) {
  if (!options.http) {
    // The copy lives in this coroutine's frame, so the resolver's reference to it stays valid
    // while the search is suspended.
    ChainOptions with_client = options;
    with_client.http = shared_http_client();
    Resolver resolver(with_client, cancel);
    co_return co_await resolver.resolve();
  }
  Resolver resolver(options, cancel);
  co_return co_await resolver.resolve();
}

CredentialsProviderPtr make_credentials_chain(ChainOptions options) {
  CachingOptions caching;
  // Copied before `options` is moved from below, so the cache and the search tell time by the same
  // clock. The refresh window keeps its default of 300 seconds.
  caching.now = options.now;
  return make_caching_provider(std::make_shared<ChainProvider>(std::move(options)), std::move(caching));
}

}  // namespace ombrel::aws
