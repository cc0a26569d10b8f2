#pragma once
// Reading members of JSON objects from outside without throwing.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ombrel::support {

// The member `key` of `object` when it is a string; nothing when it is missing or of another type
// (or when `object` is not an object).
inline std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace ombrel::support
