#include "support/time.hpp"

#include "support/result.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace ombrel::support {
namespace {

using namespace std::chrono;

constexpr const char* kPrematureEnd = "premature end of input";
constexpr const char* kInvalidCharacters = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

// Reads the text from the front; each step refuses with the fault's description.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  // Exactly `count` digits.
  std::expected<unsigned, const char*> digits(int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return std::unexpected(kPrematureEnd);
      const char c = text_[pos_];
      if (c < '0' || c > '9') return std::unexpected(kInvalidCharacters);
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return value;
  }

  // One of `accepted`; gives the one read.
  std::expected<char, const char*> one_of(std::string_view accepted) {
    if (at_end()) return std::unexpected(kPrematureEnd);
    const char c = text_[pos_];
    if (accepted.find(c) == std::string_view::npos) return std::unexpected(kInvalidCharacters);
    ++pos_;
    return c;
  }

  // Digits after a '.', when one follows: the first nine as nanoseconds.
  std::expected<std::uint32_t, const char*> fraction() {
    if (at_end() || text_[pos_] != '.') return 0;
    ++pos_;
    std::uint32_t nanoseconds = 0;
    int count = 0;
    for (; !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_, ++count) {
      if (count < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
    }
    if (count == 0) return std::unexpected(at_end() ? kPrematureEnd : kInvalidCharacters);
    for (int i = count; i < 9; ++i) nanoseconds *= 10;
    return nanoseconds;
  }

  bool at_end() const { return pos_ >= text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The first and last whole seconds UtcTime holds with room for any fraction.
constexpr std::int64_t kClockEarliest = (floor<seconds>(UtcTime::min()) + seconds{1}).time_since_epoch().count();
constexpr std::int64_t kClockLatest = (floor<seconds>(UtcTime::max()) - seconds{1}).time_since_epoch().count();

}  // namespace

UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(UtcTime time, UtcDesignator designator) {
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{time - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const std::int64_t nanos = clock.subseconds().count();
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += designator == UtcDesignator::Z ? "Z" : "+00:00";
  return out;
}

std::expected<Rfc3339Instant, std::string> parse_rfc3339_instant(std::string_view text, Rfc3339Range range) {
  const auto read = [&]() -> std::expected<Rfc3339Instant, const char*> {
    Rfc3339Reader in(text);
    auto y = OMBREL_TRY(in.digits(4));
    OMBREL_TRY_VOID(in.one_of("-"));
    auto mo = OMBREL_TRY(in.digits(2));
    OMBREL_TRY_VOID(in.one_of("-"));
    auto d = OMBREL_TRY(in.digits(2));
    OMBREL_TRY_VOID(in.one_of("Tt "));
    auto h = OMBREL_TRY(in.digits(2));
    OMBREL_TRY_VOID(in.one_of(":"));
    auto mi = OMBREL_TRY(in.digits(2));
    OMBREL_TRY_VOID(in.one_of(":"));
    auto s = OMBREL_TRY(in.digits(2));
    auto nanos = OMBREL_TRY(in.fraction());
    auto designator = OMBREL_TRY(in.one_of("Zz+-"));
    std::int64_t offset_seconds = 0;
    if (designator == '+' || designator == '-') {
      auto oh = OMBREL_TRY(in.digits(2));
      OMBREL_TRY_VOID(in.one_of(":"));
      auto om = OMBREL_TRY(in.digits(2));
      if (oh > 23 || om > 59) return std::unexpected(kOutOfRange);
      offset_seconds = static_cast<std::int64_t>(oh * 3600 + om * 60) * (designator == '-' ? -1 : 1);
    }
    if (!in.at_end()) return std::unexpected(kTrailing);

    const year_month_day date{year{static_cast<int>(y)}, month{mo}, day{d}};
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::unexpected(kOutOfRange);
    // A leap second (60) lands on the first second of the next minute. Whole seconds are summed on
    // their own clock, which holds every year the text can write.
    const sys_seconds whole = sys_days{date} + hours{h} + minutes{mi} + seconds{s} - seconds{offset_seconds};
    const std::int64_t count = whole.time_since_epoch().count();
    if (range == Rfc3339Range::Clock && (count < kClockEarliest || count > kClockLatest)) {
      return std::unexpected(kOutOfRange);
    }
    return Rfc3339Instant{count, nanos};
  };
  return OMBREL_TRY(read());
}

std::expected<UtcTime, std::string> parse_rfc3339_time(std::string_view text) {
  auto instant = OMBREL_TRY(parse_rfc3339_instant(text, Rfc3339Range::Clock));
  return UtcTime{seconds{instant.seconds}} + nanoseconds{instant.nanoseconds};
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  auto time = parse_rfc3339_time(text);
  if (!time) return std::nullopt;
  return *time;
}

}  // namespace ombrel::support
