/*
 * Turns RFC 3339 text into seconds since 1970-01-01 UTC plus nanoseconds. One cursor moves left to
 * right over the text, and the first character that does not fit ends the parse with its reason.
 * The date and time fields are range-checked only after the whole text has been read, so a syntax
 * error is reported ahead of an impossible month. Calendar arithmetic then gives a day count, and
 * the offset is subtracted last. The time-point variant builds on the same parse and narrows the
 * range to what 64-bit nanoseconds can hold.
 */
#include "database/rfc3339.hpp"

#include <limits>

namespace ombrel::database {

namespace {

constexpr const char* premature_end = "premature end of input";
constexpr const char* invalid_characters = "input contains invalid characters";
constexpr const char* out_of_range = "input is out of range";
constexpr const char* trailing = "trailing input";

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March so that the leap day comes last; January and February belong to
  // the year before. 1970-01-01 becomes year 1969, day_of_year 306.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first: January 0000 is year -1,
  // which must give era -1 and year_of_era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// The month must already be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Holds a view, so the text must outlive it. `peek` does not check bounds: ask `at_end` first.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits.
  std::expected<unsigned, const char*> digits(int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size()) return std::unexpected(premature_end);
      const char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(invalid_characters);
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return value;
  }

  std::expected<void, const char*> literal(char expected) {
    if (pos_ >= text_.size()) return std::unexpected(premature_end);
    if (text_[pos_] != expected) return std::unexpected(invalid_characters);
    ++pos_;
    return {};
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Declares its variables in the caller's scope, so it cannot be the lone body of an `if`.
#define OMBREL_RFC3339_TRY(decl, expr)                   \
  auto decl##_read = (expr);                             \
  if (!decl##_read) return std::unexpected(std::string(decl##_read.error())); \
  auto decl = *decl##_read

#define OMBREL_RFC3339_EXPECT(expr)                      \
  do {                                                   \
    auto expect_ = (expr);                               \
    if (!expect_) return std::unexpected(std::string(expect_.error())); \
  } while (false)

}  // namespace

std::expected<Instant, std::string> parse_rfc3339_instant(std::string_view text) {
  Reader in(text);
  OMBREL_RFC3339_TRY(year, in.digits(4));
  OMBREL_RFC3339_EXPECT(in.literal('-'));
  OMBREL_RFC3339_TRY(month, in.digits(2));
  OMBREL_RFC3339_EXPECT(in.literal('-'));
  OMBREL_RFC3339_TRY(day, in.digits(2));
  if (in.at_end()) return std::unexpected(premature_end);
  if (const char c = in.peek(); c == 'T' || c == 't' || c == ' ') {
    in.advance();
  } else {
    return std::unexpected(invalid_characters);
  }
  OMBREL_RFC3339_TRY(hour, in.digits(2));
  OMBREL_RFC3339_EXPECT(in.literal(':'));
  OMBREL_RFC3339_TRY(minute, in.digits(2));
  OMBREL_RFC3339_EXPECT(in.literal(':'));
  OMBREL_RFC3339_TRY(second, in.digits(2));

  std::uint32_t nanoseconds = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.advance();
    int count = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded.
      if (count < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(in.peek() - '0');
      ++count;
      in.advance();
    }
    if (count == 0) return std::unexpected(in.at_end() ? premature_end : invalid_characters);
    // Scales short fractions: ".5" reads as 5 and becomes 500000000.
    for (int i = count; i < 9; ++i) nanoseconds *= 10;
  }

  if (in.at_end()) return std::unexpected(premature_end);
  std::int64_t offset_seconds = 0;
  const char designator = in.peek();
  if (designator == 'Z' || designator == 'z') {
    in.advance();
  } else if (designator == '+' || designator == '-') {
    in.advance();
    OMBREL_RFC3339_TRY(offset_hours, in.digits(2));
    OMBREL_RFC3339_EXPECT(in.literal(':'));
    OMBREL_RFC3339_TRY(offset_minutes, in.digits(2));
    if (offset_hours > 23 || offset_minutes > 59) return std::unexpected(out_of_range);
    // The sum is unsigned, so it is cast before the sign is applied.
    offset_seconds = static_cast<std::int64_t>(offset_hours * 3600 + offset_minutes * 60) * (designator == '-' ? -1 : 1);
  } else {
    return std::unexpected(invalid_characters);
  }
  if (!in.at_end()) return std::unexpected(trailing);

  // Must precede `days_in_month`, which relies on a valid month.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::unexpected(out_of_range);
  }
  if (day > days_in_month(year, month)) return std::unexpected(out_of_range);

  // A leap second (60) reads as the first second of the following minute.
  const std::int64_t local = days_from_civil(year, month, day) * 86400 + static_cast<std::int64_t>(hour * 3600 + minute * 60 + second);
  // Local time minus offset: 12:00+02:00 is 10:00 UTC. Nanoseconds always count forward, so half a
  // second before 1970 is -1 and 500000000.
  return Instant{local - offset_seconds, nanoseconds};
}

std::expected<support::UtcTime, std::string> parse_rfc3339_utc(std::string_view text) {
  auto instant = parse_rfc3339_instant(text);
  if (!instant) return std::unexpected(std::move(instant).error());
  // The spare second leaves room for adding the nanoseconds without overflow.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (instant->seconds > limit || instant->seconds < -limit) return std::unexpected(out_of_range);
  return support::UtcTime(std::chrono::seconds(instant->seconds) + std::chrono::nanoseconds(instant->nanoseconds));
}

}  // namespace ombrel::database
