#pragma once
// Date-time helpers: the UTC instant type used by records and the RFC 3339 text forms the program
// writes ("2024-05-01T12:30:00Z", "2024-05-01T12:30:00.120Z", "...+00:00").
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::support {

// A UTC instant with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

// How the UTC offset is written: the letter Z, or "+00:00".
enum class UtcDesignator { Z, Offset };

// RFC 3339 text of a UTC instant: date, 'T', hh:mm:ss, then a fraction of a second only when it is
// not zero (3 digits for whole milliseconds, 6 for whole microseconds, else 9), then the designator.
std::string format_rfc3339(UtcTime time, UtcDesignator designator = UtcDesignator::Z);

// Reading RFC 3339 date-times: "YYYY-MM-DD(T|t| )hh:mm:ss[.fraction](Z|z|±hh:mm)", where the fraction
// has any number of digits (the first 9 count), the offset is at most 23:59 and a seconds value of
// 60 (a leap second) is the first second of the following minute. One reader serves every caller;
// what differs is the range each one takes and how it is told about a refusal.

// An instant as whole seconds since the Unix epoch and the nanoseconds into that second; wide
// enough for every year RFC 3339 can write.
struct Rfc3339Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  // Milliseconds since the epoch, truncated to whole milliseconds.
  std::int64_t epoch_milliseconds() const { return seconds * 1000 + nanoseconds / 1'000'000; }
};

// Which instants a reader takes.
enum class Rfc3339Range {
  AnyYear,  // every year from 0000 to 9999
  Clock,    // only those UtcTime can hold (1677 to 2262); others are "input is out of range"
};

// Reads the text; a refusal is a short description of the fault ("premature end of input", "input
// contains invalid characters", "input is out of range", "trailing input").
std::expected<Rfc3339Instant, std::string> parse_rfc3339_instant(std::string_view text,
                                                                 Rfc3339Range range = Rfc3339Range::AnyYear);

// The same as a UTC time point, for instants within the clock.
std::expected<UtcTime, std::string> parse_rfc3339_time(std::string_view text);

// The same without the reason: none when the text is not such a date-time within the clock.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace ombrel::support
