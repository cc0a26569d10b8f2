#pragma once
// Reading numbers and flags from the texts SQS returns.
#include "support/decimal.hpp"

#include <optional>
#include <string_view>

namespace ombrel::sqs_service::detail {

using support::parse_decimal;

// "true" or "1" is true, "false" or "0" is false, anything else is absent.
inline std::optional<bool> parse_flag(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

}  // namespace ombrel::sqs_service::detail
