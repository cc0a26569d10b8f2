#include "application/logging.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <regex>
#include <sstream>
#include <vector>

#include "support/log.hpp"
#include "testing/paths.hpp"

using ombrel::testing::read_file;

namespace ombrel::application {
namespace {

using namespace std::chrono;

TEST(Logging, FileNameCarriesTheUtcDate) {
  const auto before_midnight = sys_days{2026y / January / 31} + 23h + 59min + 59s;
  EXPECT_EQ(log_file_name(before_midnight), "ombrel.log.2026-01-31");
  EXPECT_EQ(log_file_name(before_midnight + 2s), "ombrel.log.2026-02-01");
}

// An RFC 3339 UTC time with six fractional digits.
const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

TEST(Logging, WarningsAndErrorsOnlyInTodaysFileAsTimeLevelTargetMessage) {
  testing::TempDir dir;
  ::setenv("NO_COLOR", "1", 1);
  install_logging(dir / "logs");
  support::log::info("ombrel_lib", "an info line {}", 1);
  support::log::debug("ombrel_lib", "a debug line");
  support::log::warn("ombrel_lib", "a warning {}", 2);
  support::log::error("ombrel_lib::database", "an error {}: {}", 3, "disk full");
  shutdown_logging();
  const std::string text = read_file(dir / "logs" / log_file_name(system_clock::now()));
  EXPECT_TRUE(std::regex_match(text, std::regex(kTime + "  WARN ombrel_lib: a warning 2\n" + kTime +
                                                " ERROR ombrel_lib::database: an error 3: disk full\n")))
      << text;
}

TEST(Logging, ColoursUnlessNoColorIsSet) {
  testing::TempDir dir;
  ::setenv("NO_COLOR", "", 1);  // empty counts as unset
  install_logging(dir / "logs");
  support::log::warn("ombrel_lib", "coloured: {}", "yes");
  support::log::error("ombrel_lib::commands", "red");
  shutdown_logging();
  ::setenv("NO_COLOR", "1", 1);
  const std::string text = read_file(dir / "logs" / log_file_name(system_clock::now()));
  // The time and the target with its colon dimmed, the level coloured.
  const std::string dimmed_time = "\x1b\\[2m" + kTime + "\x1b\\[0m ";
  EXPECT_TRUE(std::regex_match(
      text, std::regex(dimmed_time + "\x1b\\[33m WARN\x1b\\[0m \x1b\\[2mombrel_lib:\x1b\\[0m coloured: yes\n" +
                       dimmed_time + "\x1b\\[31mERROR\x1b\\[0m \x1b\\[2mombrel_lib::commands:\x1b\\[0m red\n")))
      << text;
}

TEST(Logging, EveryQueuedLineIsWrittenByShutdown) {
  testing::TempDir dir;
  ::setenv("NO_COLOR", "1", 1);
  install_logging(dir / "logs");
  for (int i = 0; i < 2'000; ++i) support::log::warn("ombrel_lib", "line {}", i);
  shutdown_logging();
  std::istringstream lines(read_file(dir / "logs" / log_file_name(system_clock::now())));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line.ends_with("ombrel_lib: line " + std::to_string(count))) << line;
    ++count;
  }
  EXPECT_EQ(count, 2'000);
}

// Whatever a caller logs, outside text in it cannot start a line of its own, drive a terminal or show
// a URL's password, and an overlong message is cut; an ordinary message is written as it is.
TEST(Logging, OutsideTextIsEscapedCutAndWithoutPasswordsInTheFile) {
  struct Case {
    std::string name;
    std::string logged;    // the message a caller logs
    std::string expected;  // the message in the file
  };
  const std::string long_name(100'000, 'q');
  const std::vector<Case> cases{
      {"a region with a forged line", "AWS connection test failed: invalid region 'eu-west-1\nFAKE LOG LINE'",
       "AWS connection test failed: invalid region 'eu-west-1\\nFAKE LOG LINE'"},
      {"a carriage return and a line break", "a\r\n2026-01-01T00:00:00.000000Z ERROR forged",
       "a\\r\\n2026-01-01T00:00:00.000000Z ERROR forged"},
      {"an endpoint URL with a password",
       "SQS service construction failed for aws-compatible-http://user:hunter2@127.0.0.1:4566-us-east-1-test: "
       "invalid endpoint URL 'http://user:hunter2@127.0.0.1:4566'",
       "SQS service construction failed for aws-compatible-http://user:***@127.0.0.1:4566-us-east-1-test: "
       "invalid endpoint URL 'http://user:***@127.0.0.1:4566'"},
      {"a tab and a terminal escape in a profile name", "Profile 'dev\t\x1b[31mred\x1b[0m' not found",
       "Profile 'dev\\t\\x1b[31mred\\x1b[0m' not found"},
      {"a C1 control and a line separator in a queue name", "Queue q\xC2\x85x\xE2\x80\xA8y",
       "Queue q\\u0085x\\u2028y"},
      {"bytes that are not UTF-8", "name \xFF\xC3", "name \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an overlong message", "Command " + long_name + " failed",
       "Command " + std::string(8192 - 8, 'q') + "\u2026 (91823 bytes cut)"},
      {"an ordinary message", "Queue https://sqs.eu-west-1.amazonaws.com/123456789012/orders: 3 of 4 (75%) \u00e9",
       "Queue https://sqs.eu-west-1.amazonaws.com/123456789012/orders: 3 of 4 (75%) \u00e9"},
  };
  testing::TempDir dir;
  ::setenv("NO_COLOR", "1", 1);
  install_logging(dir / "logs");
  for (const Case& c : cases) support::log::warn("ombrel_lib", "{}", c.logged);
  shutdown_logging();
  std::istringstream lines(read_file(dir / "logs" / log_file_name(system_clock::now())));
  std::vector<std::string> written;
  for (std::string line; std::getline(lines, line);) written.push_back(line);
  ASSERT_EQ(written.size(), cases.size()) << "one line per message";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(std::regex_match(written[i].substr(0, 27), std::regex(kTime))) << written[i].substr(0, 80);
    EXPECT_EQ(written[i].substr(27), "  WARN ombrel_lib: " + cases[i].expected);
  }
}

// A queue whose writer is held at its first line until released.
struct HeldQueue {
  explicit HeldQueue(std::size_t capacity)
      : queue(capacity, [this](system_clock::time_point, std::string_view line) {
          taken.count_down();
          if (written.empty()) release.wait();
          written.emplace_back(line);
        }) {}
  std::latch taken{1};
  std::latch release{1};
  std::vector<std::string> written;
  LogQueue queue;  // last: its writer thread uses the members above
};

TEST(LogQueue, KeepsOrderAndDropsTheOldestQueuedLineWhenFull) {
  struct Case {
    std::size_t capacity;
    int pushed;  // while the writer holds line 0
  };
  for (const Case c : {Case{3, 5}, Case{3, 3}, Case{kLogQueueLines, static_cast<int>(kLogQueueLines) + 2'000}}) {
    HeldQueue held(c.capacity);
    const auto now = system_clock::now();
    held.queue.push(now, "0");
    held.taken.wait();
    for (int i = 1; i <= c.pushed; ++i) held.queue.push(now, std::to_string(i));
    const int dropped = std::max(0, c.pushed - static_cast<int>(c.capacity));
    EXPECT_EQ(held.queue.dropped(), static_cast<std::size_t>(dropped)) << c.capacity;
    held.release.count_down();
    ASSERT_TRUE(held.queue.drain(seconds(30)));
    // Line 0 was with the writer; of the rest the newest `capacity` lines remain, in order.
    ASSERT_EQ(held.written.size(), static_cast<std::size_t>(c.pushed - dropped + 1)) << c.capacity;
    EXPECT_EQ(held.written.front(), "0");
    for (std::size_t i = 1; i < held.written.size(); ++i) {
      ASSERT_EQ(held.written[i], std::to_string(dropped + static_cast<int>(i))) << c.capacity;
    }
  }
}

TEST(LogQueue, ClosingWritesWhatIsQueued) {
  std::vector<std::string> written;
  {
    LogQueue queue(10, [&](system_clock::time_point, std::string_view line) { written.emplace_back(line); });
    for (int i = 0; i < 10; ++i) queue.push(system_clock::now(), std::to_string(i));
  }
  EXPECT_EQ(written, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

// The next day's file goes into the logs folder that was opened, moved or not, and never into
// whatever stands at its path now (another Ombrel's data folder, say).
TEST(DailyUtcFile, ANewDaysFileGoesIntoTheFolderItWasGivenEvenMoved) {
  testing::TempDir dir;
  const auto logs = dir / "logs";
  const auto moved = dir / "logs.old";
  std::filesystem::create_directories(logs);
  const auto first_day = sys_days{2026y / January / 31} + 12h;
  const auto next_day = first_day + 24h;
  {
    DailyUtcFile file(logs);
    file.write(first_day, "first\n");
    std::filesystem::rename(logs, moved);
    std::filesystem::create_directories(logs);
    file.write(next_day, "next\n");
  }
  EXPECT_EQ(read_file(moved / log_file_name(first_day)), "first\n");
  EXPECT_EQ(read_file(moved / log_file_name(next_day)), "next\n");
  EXPECT_TRUE(std::filesystem::is_empty(logs)) << "nothing at the folder's path";
}

TEST(Logging, ALogsPathThatIsAFileDisablesFileLoggingWithAWarning) {
  testing::TempDir dir;
  std::ofstream(dir / "logs") << "not a folder";
  install_logging(dir / "logs");  // must not throw or stop
  support::log::warn("ombrel_lib", "still running");
  shutdown_logging();
  EXPECT_EQ(read_file(dir / "logs"), "not a folder");
}

}  // namespace
}  // namespace ombrel::application
