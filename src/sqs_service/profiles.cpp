/*
 * Lists the AWS profiles named in the shared config and credentials files, and tells whether one
 * profile is set up for SSO. Each path comes from an environment variable or falls back to the
 * .aws folder in the home directory. Both readers walk the text through for_each_line, whose
 * visitor returns true to go on and false to stop. list_aws_profiles joins what parse_profile_file
 * finds in the two files, and a file it cannot read costs a log line, not the whole listing.
 */
#include "sqs_service/profiles.hpp"

#include "aws/credentials/environment.hpp"
#include "records/json_writer.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "support/small_file.hpp"
#include "support/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ombrel::sqs_service {

namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::sqs_service";

// Calls `visit` with each line: split at line feeds, a carriage return before the feed dropped,
// trimmed of Unicode white space.
template <class Visit>
void for_each_line(std::string_view content, Visit visit) {
  while (!content.empty()) {
    auto end = content.find('\n');
    auto line = content.substr(0, end);
    // At the last line without a feed the whole rest is removed, which ends the loop. A feed at
    // the very end adds no empty line: "a\n" visits "a" alone.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(support::trim_white_space(line))) return;
  }
}

bool is_section_header(std::string_view line) {
  return line.starts_with('[') && line.ends_with(']') && line.size() >= 2;
}

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// The whole file as UTF-8 text, or why it could not be read (a FIFO or device is never read).
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto content = support::read_small_file(path);
  if (!content) {
    const auto& error = content.error();
    // An error number of zero means the failure did not come from the operating system, so the
    // reader's own text is used.
    return std::unexpected(error.error_number != 0 ? os_error_text(error.error_number) : error.text);
  }
  if (!records::json::is_valid_utf8(*content))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*content);
}

// The variable's value when set and not empty, taken as written; else `file_name` in ~/.aws.
std::expected<std::filesystem::path, records::AppError> shared_file_path(const char* variable, const char* file_name) {
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
    return std::filesystem::path(value);
  }
  // The home directory is looked up only when the variable gives no path, so a process without one
  // still works if both variables are set.
  return OMBREL_TRY(aws_home_dir()) / file_name;
}

std::expected<std::filesystem::path, records::AppError> credentials_file_path() {
  return shared_file_path("AWS_SHARED_CREDENTIALS_FILE", "credentials");
}

}  // namespace

std::expected<std::filesystem::path, records::AppError> aws_home_dir() {
  auto home = aws::Environment::from_process().home_dir();
  if (!home) return std::unexpected(records::AppError::internal("Could not determine home directory"));
  return *home / ".aws";
}

std::expected<std::filesystem::path, records::AppError> aws_config_file_path() {
  return shared_file_path("AWS_CONFIG_FILE", "config");
}

// Keeps one open profile while it reads: a header closes the previous profile and opens the next,
// and the lines between fill in its region and output. Other keys are ignored, and a key given
// twice keeps its last value.
std::vector<records::AwsProfile> parse_profile_file(std::string_view content, bool is_credentials_file) {
  std::vector<records::AwsProfile> profiles;
  std::optional<records::AwsProfile> current;
  for_each_line(content, [&](std::string_view line) {
    if (line.empty() || line.starts_with('#')) return true;
    if (is_section_header(line)) {
      if (current) profiles.push_back(std::move(*current));
      std::string_view section = line.substr(1, line.size() - 2);
      std::string name(section);
      // "profile " is 8 characters, so "[profile dev]" in the config file gives "dev". In the
      // credentials file the prefix has no special meaning and stays part of the name.
      if (!is_credentials_file && section != "default" && section.starts_with("profile ")) name = section.substr(8);
      current = records::AwsProfile{std::move(name), std::nullopt, std::nullopt};
      return true;
    }
    // Settings above the first header belong to no profile.
    if (!current) return true;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) return true;
    auto key = support::trim_white_space(line.substr(0, equals));
    // The split is at the first equals sign, so a value may contain more of them. "region =" sets
    // an empty region, which is not the same as an absent one.
    auto value = std::string(support::trim_white_space(line.substr(equals + 1)));
    if (key == "region") {
      current->region = std::move(value);
    } else if (key == "output") {
      current->output = std::move(value);
    }
    return true;
  });
  // No header follows the last section, so it is added here.
  if (current) profiles.push_back(std::move(*current));
  return profiles;
}

std::expected<std::vector<records::AwsProfile>, records::AppError> list_aws_profiles() {
  auto config_path = OMBREL_TRY(aws_config_file_path());
  auto credentials_path = OMBREL_TRY(credentials_file_path());

  std::vector<records::AwsProfile> profiles;
  struct Source {
    const std::filesystem::path& path;
    bool is_credentials_file;
  };
  // The config file comes first on purpose: the removal of duplicates below keeps the earlier
  // entry.
  for (const auto& source : {Source{config_path, false}, Source{credentials_path, true}}) {
    struct stat metadata {};
    if (::stat(source.path.c_str(), &metadata) != 0) continue;  // missing: nothing to list
    auto content = read_utf8_file(source.path);
    if (!content) {
      if (source.is_credentials_file) {
        support::log::warn(kLogTarget, "Failed to read AWS credentials file: {}", content.error());
      } else {
        support::log::warn(kLogTarget, "Failed to read AWS config file: {}", content.error());
      }
      continue;
    }
    auto parsed = parse_profile_file(*content, source.is_credentials_file);
    std::move(parsed.begin(), parsed.end(), std::back_inserter(profiles));
  }

  // The stable sort keeps equal names in reading order, and unique then keeps the first. For "dev"
  // in both files the config entry stays with its region and output; nothing is merged in from the
  // credentials entry.
  std::ranges::stable_sort(profiles, {}, &records::AwsProfile::name);
  auto duplicates = std::ranges::unique(profiles, {}, &records::AwsProfile::name);
  profiles.erase(duplicates.begin(), duplicates.end());
  if (std::ranges::find(profiles, std::string("default"), &records::AwsProfile::name) == profiles.end()) {
    // A missing default profile is put at the front after sorting, so it leads the list even
    // before names that sort lower.
    profiles.insert(profiles.begin(), records::AwsProfile{"default", "us-east-1", std::nullopt});
  }
  return profiles;
}

// Answers false when the path or the file cannot be read, so a caller cannot tell that from a
// profile without SSO.
bool profile_uses_sso(std::string_view profile) {
  auto path = aws_config_file_path();
  if (!path) return false;
  auto content = read_utf8_file(*path);
  if (!content) return false;
  // The header is compared as exact text: "dev" looks for "[profile dev]", while the default
  // profile goes without the prefix.
  std::string wanted = profile == "default" ? std::string("[default]") : fmt::format("[profile {}]", profile);
  bool inside = false;
  bool uses_sso = false;
  for_each_line(*content, [&](std::string_view line) {
    if (line.empty()) return true;
    if (line.starts_with('[') && line.ends_with(']')) {
      // Every header sets this anew, so keys of the following section are not counted for the
      // wanted profile.
      inside = line == wanted;
    } else if (inside && line.starts_with("sso_")) {
      uses_sso = true;
      return false;
    }
    return true;
  });
  return uses_sso;
}

}  // namespace ombrel::sqs_service
