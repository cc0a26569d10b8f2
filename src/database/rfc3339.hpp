#pragma once
// RFC 3339 date-times as the store reads them: request date bounds and stored times. Unlike the
// lenient reader in support/time.hpp, this one reports why a text was refused ("premature end of
// input", "input is out of range", ...), accepts a fraction of any length and a leap second.
#include "support/time.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ombrel::database {

// An instant as whole seconds since the Unix epoch and the nanoseconds into that second; wide
// enough for every year RFC 3339 can write.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  // Milliseconds since the epoch, truncated to whole milliseconds.
  std::int64_t epoch_milliseconds() const { return seconds * 1000 + nanoseconds / 1'000'000; }
};

// Parses "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|±hh:mm)". A seconds value of 60 is the first
// second of the following minute. The error is a short description of the fault.
std::expected<Instant, std::string> parse_rfc3339_instant(std::string_view text);

// The same, as a UTC time point; instants outside its range are "input is out of range".
std::expected<support::UtcTime, std::string> parse_rfc3339_utc(std::string_view text);

}  // namespace ombrel::database
