#pragma once
// RFC 3339 date-times as the store reads them (request date bounds and stored times): the
// program's one reader in support/time.hpp, telling why a text was refused ("premature end of
// input", "input is out of range", ...). Date bounds take any year; stored times are time points.
#include "support/time.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace ombrel::database {

using Instant = support::Rfc3339Instant;

// Any year from 0000 to 9999.
inline std::expected<Instant, std::string> parse_rfc3339_instant(std::string_view text) {
  return support::parse_rfc3339_instant(text, support::Rfc3339Range::AnyYear);
}

// Within the clock; instants outside it are "input is out of range".
inline std::expected<support::UtcTime, std::string> parse_rfc3339_utc(std::string_view text) {
  return support::parse_rfc3339_time(text);
}

}  // namespace ombrel::database
