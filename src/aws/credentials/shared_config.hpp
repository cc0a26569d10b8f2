#pragma once
// The AWS shared configuration and credentials files as the credential chain reads them: the
// config file's [default] and [profile name] sections and [sso-session name] sections, and the
// credentials file's [name] sections, merged per profile with the credentials file's keys winning.
#include "aws/credentials/environment.hpp"
#include "aws/credentials/provider.hpp"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::aws {

// The keys of one section, names in lower case, values trimmed.
using ConfigSection = std::map<std::string, std::string, std::less<>>;

struct SharedConfig {
  std::map<std::string, ConfigSection, std::less<>> profiles;
  std::map<std::string, ConfigSection, std::less<>> sso_sessions;

  const ConfigSection* profile(std::string_view name) const;
  const ConfigSection* sso_session(std::string_view name) const;
};

// A value of a section, absent when the key is missing or its value is empty.
std::optional<std::string> section_value(const ConfigSection& section, std::string_view key);

struct SharedConfigPaths {
  std::filesystem::path config;
  std::filesystem::path credentials;
};

// AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE, else config and credentials in ~/.aws. A
// leading "~/" in either variable means the home folder.
std::expected<SharedConfigPaths, CredentialsError> shared_config_paths(const Environment& env);

// Parses the two files' texts. Never fails: lines that mean nothing are skipped.
SharedConfig parse_shared_config(std::string_view config_text, std::string_view credentials_text);

// Reads both files (a missing file counts as empty) and parses them.
std::expected<SharedConfig, CredentialsError> load_shared_config(const Environment& env);

// The profile the chain uses when none is chosen: AWS_PROFILE, else "default".
std::string default_profile_name(const Environment& env);

}  // namespace ombrel::aws
