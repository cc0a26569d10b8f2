/*
 * Reads the AWS config and credentials files into one SharedConfig of profiles and SSO sessions.
 * load_shared_config runs the whole path: it settles the two file paths from the environment,
 * reads each file, and hands both texts to parse_shared_config. That splits each text into raw
 * sections with parse_file and merges them by name. Later merges overwrite earlier ones, so
 * precedence rests on the order: config first, credentials second. Malformed lines are skipped,
 * and errors come only from an unknown home folder or a file that cannot be read.
 */
#include "aws/credentials/shared_config.hpp"

#include "support/result.hpp"
#include "support/small_file.hpp"

#include <cerrno>
#include <vector>

namespace ombrel::aws {

namespace {

// A carriage return counts as blank, so files with CRLF line ends parse like the others. The line
// feed is absent because parse_file splits on it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only, so the result does not depend on the locale. It is applied to keys;
// section names keep their case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A section as it stands in the file: the name still has its "profile " prefix, and repeated
// sections stay separate until they are merged.
struct RawSection {
  std::string name;  // the text between the brackets, trimmed
  ConfigSection keys;
};

// A tab counts as one column, the same as a space.
std::size_t indentation(std::string_view line) {
  std::size_t count = 0;
  while (count < line.size() && (line[count] == ' ' || line[count] == '\t')) ++count;
  return count;
}

// One file in INI form. Comment lines begin with '#' or ';'; a section header may carry a comment
// after its closing bracket. A line indented deeper than the key line before it continues that key
// (a nested block such as "s3 =\n  addressing_style = path") and is not a key of its own.
std::vector<RawSection> parse_file(std::string_view text) {
  std::vector<RawSection> sections;
  // Points into sections, so it is taken anew after each push_back, which may move the elements.
  // While it is null, key lines are dropped.
  RawSection* current = nullptr;
  bool in_key = false;
  std::size_t key_indent = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto indent = indentation(line);
    auto trimmed = trim(line);
    // Skipped before the key state is touched, so a blank or comment line does not end a nested
    // block.
    if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
    if (trimmed.front() == '[') {
      in_key = false;
      auto close = trimmed.find(']');
      if (close == std::string_view::npos) {
        // Without this, the keys under a broken header would land in the section before it.
        current = nullptr;
        continue;
      }
      sections.push_back(RawSection{std::string(trim(trimmed.substr(1, close - 1))), {}});
      current = &sections.back();
      continue;
    }
    if (current == nullptr) continue;
    // Measured against the key's own indent, not zero, so a section whose keys are all indented by
    // 2 still works. After "s3 =" at indent 0, a line at indent 2 is skipped, not added to the
    // value of s3.
    if (in_key && indent > key_indent) continue;  // continuation or nested sub-key
    auto equals = trimmed.find('=');
    if (equals == std::string_view::npos) {
      in_key = false;
      continue;
    }
    auto key = trim(trimmed.substr(0, equals));
    if (key.empty()) continue;
    // Only the first '=' splits, so "key = ab=c=" keeps the value "ab=c=". A key repeated in a
    // section takes its last value.
    current->keys[lower(key)] = std::string(trim(trimmed.substr(equals + 1)));
    in_key = true;
    key_indent = indent;
  }
  return sections;
}

void merge_into(ConfigSection& target, const ConfigSection& source) {
  for (const auto& [key, value] : source) target[key] = value;
}

// "profile  name" -> "name"; a tab or several spaces are allowed between the word and the name.
std::optional<std::string> prefixed_name(std::string_view section, std::string_view word) {
  if (!section.starts_with(word)) return std::nullopt;
  auto rest = section.substr(word.size());
  // A blank must follow the word, so "profiles x" and a bare "profile" are not matched.
  if (rest.empty() || !is_blank(rest.front())) return std::nullopt;
  auto name = trim(rest);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::expected<std::string, CredentialsError> read_optional_file(const std::filesystem::path& path,
                                                                std::string_view what) {
  auto content = support::read_small_file(path);
  if (content) return std::move(*content);
  const auto& error = content.error();
  // A missing file becomes empty text, which parses to no sections; other read failures are
  // reported.
  if (error.fault == support::SmallFileFault::missing) return std::string();
  if (error.error_number == EISDIR) {
    return std::unexpected(credentials_error("the AWS {} file {} is a folder", what, path.string()));
  }
  return std::unexpected(credentials_error("could not read the AWS {} file {}: {}", what, path.string(), error.text));
}

// Handles "~" and "~/..." only; "~name" stays as written, and so does the value when no home
// folder is known. Cutting 2 characters turns "~/x" into the relative "x"; a leading slash would
// make operator/ discard the home folder.
std::filesystem::path expand_home(const std::string& value, const Environment& env) {
  if (value == "~" || value.starts_with("~/")) {
    if (auto home = env.home_dir()) return *home / (value.size() > 2 ? value.substr(2) : std::string());
  }
  return std::filesystem::path(value);
}

}  // namespace

// The pointer refers into this object's map, so it must not outlive the SharedConfig. Null means
// there is no such profile.
const ConfigSection* SharedConfig::profile(std::string_view name) const {
  auto found = profiles.find(name);
  return found == profiles.end() ? nullptr : &found->second;
}

const ConfigSection* SharedConfig::sso_session(std::string_view name) const {
  auto found = sso_sessions.find(name);
  return found == sso_sessions.end() ? nullptr : &found->second;
}

std::optional<std::string> section_value(const ConfigSection& section, std::string_view key) {
  auto found = section.find(key);
  if (found == section.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

SharedConfig parse_shared_config(std::string_view config_text, std::string_view credentials_text) {
  SharedConfig config;
  // In the config file a "[profile default]" section replaces a "[default]" one.
  std::map<std::string, ConfigSection, std::less<>> bare_default;
  for (auto& section : parse_file(config_text)) {
    if (section.name == "default") {
      merge_into(bare_default["default"], section.keys);
    } else if (auto name = prefixed_name(section.name, "profile")) {
      merge_into(config.profiles[*name], section.keys);
    } else if (auto session = prefixed_name(section.name, "sso-session")) {
      merge_into(config.sso_sessions[*session], section.keys);
    }
    // Anything else ([services name], bare names) is not a profile in the config file.
  }
  // Replaced as a whole, not key by key: if [default] sets region and output and [profile default]
  // sets only region, output is lost. Deciding after the loop makes the order of the two sections
  // irrelevant.
  if (auto found = bare_default.find("default"); found != bare_default.end() && !config.profiles.contains("default")) {
    config.profiles["default"] = std::move(found->second);
  }
  // Names are taken whole here, with no "profile " prefix removed. Merging is per key, so a region
  // from the config file remains unless the credentials file sets its own.
  for (auto& section : parse_file(credentials_text)) {
    if (section.name.empty()) continue;
    merge_into(config.profiles[section.name], section.keys);
  }
  return config;
}

std::expected<SharedConfigPaths, CredentialsError> shared_config_paths(const Environment& env) {
  SharedConfigPaths paths;
  auto config = env.get("AWS_CONFIG_FILE");
  auto credentials = env.get("AWS_SHARED_CREDENTIALS_FILE");
  std::optional<std::filesystem::path> home;
  // The home folder is needed only if a variable is unset, so with both set an unknown home is no
  // error. The *home below relies on this check.
  if (!config || !credentials) {
    home = env.home_dir();
    if (!home) return std::unexpected(credentials_error("could not determine the home folder"));
  }
  paths.config = config ? expand_home(*config, env) : *home / ".aws" / "config";
  paths.credentials = credentials ? expand_home(*credentials, env) : *home / ".aws" / "credentials";
  return paths;
}

std::expected<SharedConfig, CredentialsError> load_shared_config(const Environment& env) {
  auto paths = OMBREL_TRY(shared_config_paths(env));
  auto config_text = OMBREL_TRY(read_optional_file(paths.config, "config"));
  auto credentials_text = OMBREL_TRY(read_optional_file(paths.credentials, "credentials"));
  return parse_shared_config(config_text, credentials_text);
}

std::string default_profile_name(const Environment& env) {
  // An empty AWS_PROFILE also gives "default", since get reports it as unset.
  return env.get("AWS_PROFILE").value_or("default");
}

}  // namespace ombrel::aws
