/*
 * Holds a copy of the environment variables, so later lookups and removals work on the copy and do
 * not touch the process, and finds the user's home directory.
 */
#include "aws/credentials/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace ombrel::aws {

Environment Environment::from_process() {
  std::map<std::string, std::string, std::less<>> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // Split at the first '=', so "A=b=c" gives A the value "b=c"; of two entries with one name the
    // first stays, as emplace does not overwrite.
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return Environment(std::move(variables));
}

// A variable set to an empty string counts as unset.
std::optional<std::string> Environment::get(std::string_view name) const {
  auto found = variables_.find(name);
  if (found == variables_.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

void Environment::unset(std::string_view name) {
  auto found = variables_.find(name);
  if (found != variables_.end()) variables_.erase(found);
}

std::optional<std::filesystem::path> Environment::home_dir() const {
  if (auto home = get("HOME")) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A user without an entry can give 0 with a null `result`, so both are tested. pw_dir points
  // into `buffer` and is copied into the path before that is freed.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

}  // namespace ombrel::aws
