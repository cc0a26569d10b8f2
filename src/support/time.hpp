#pragma once
// Date-time helpers: the UTC instant type used by records and the RFC 3339 text forms the program
// writes ("2024-05-01T12:30:00Z", "2024-05-01T12:30:00.120Z", "...+00:00").
#include <chrono>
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

// Parses RFC 3339 text with a 'T' or 't' (or a space) between date and time, an optional fraction of up
// to 9 digits, and 'Z', 'z' or a numeric offset; the result is the UTC instant. None when the text is
// not such a date-time.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace ombrel::support
