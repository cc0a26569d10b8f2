#pragma once
// A snapshot of the environment variables the credential providers read. Providers take a
// snapshot instead of calling getenv, so a provider's view cannot change under it and tests can
// hand one in without touching the process environment.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::aws {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> variables)
      : variables_(std::move(variables)) {}

  // A copy of the process environment as it is now.
  static Environment from_process();

  // The variable's value; an empty value counts as unset, as the AWS tools treat it.
  std::optional<std::string> get(std::string_view name) const;
  void set(std::string name, std::string value) { variables_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);

  // HOME, else the password database's home folder of the current user.
  std::optional<std::filesystem::path> home_dir() const;

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace ombrel::aws
