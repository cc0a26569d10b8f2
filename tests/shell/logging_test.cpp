/*
 * Checks the log file end to end: each test but the first installs logging on a temporary folder,
 * writes a few lines, shuts logging down and reads the file back. NO_COLOR belongs to the whole
 * process, so the tests that look at colour set it themselves before installing.
 */
#include "lib/logging.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/log.hpp"
#include "support/paths.hpp"

namespace ombrel::lib {
namespace {

using namespace std::chrono;

// A file that cannot be opened gives an empty string, not an error.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(Logging, FileNameCarriesTheUtcDate) {
  // Two seconds later it is 00:00:01 on the first of February, so day and month both roll over.
  const auto before_midnight = sys_days{2026y / January / 31} + 23h + 59min + 59s;
  EXPECT_EQ(log_file_name(before_midnight), "ombrel.log.2026-01-31");
  EXPECT_EQ(log_file_name(before_midnight + 2s), "ombrel.log.2026-02-01");
}

TEST(Logging, WarningsAndErrorsOnlyInTodaysFile) {
  testing::TempDir dir;
  ::setenv("NO_COLOR", "1", 1);
  install_logging(dir / "logs");
  support::log::info("ombrel_lib", "an info line {}", 1);
  support::log::debug("ombrel_lib", "a debug line");
  support::log::warn("ombrel_lib", "a warning {}", 2);
  support::log::error("ombrel_lib::database", "an error {}", 3);
  shutdown_logging();
  const std::string text = read(dir / "logs" / log_file_name(system_clock::now()));
  EXPECT_EQ(text.find("info line"), std::string::npos);
  EXPECT_EQ(text.find("debug line"), std::string::npos);
  // WARN is padded to the width of ERROR, hence the leading space.
  EXPECT_NE(text.find(" WARN [ombrel_lib] a warning 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR [ombrel_lib::database] an error 3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // An RFC 3339 UTC time with microseconds opens each line.
  ASSERT_GE(text.size(), 28u);
  // The date fills positions 0 to 9, the time with six decimals 11 to 25, and Z follows at 26.
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[26], 'Z');
}

TEST(Logging, ColoursUnlessNoColorIsSet) {
  testing::TempDir dir;
  ::setenv("NO_COLOR", "", 1);  // empty counts as unset
  install_logging(dir / "logs");
  support::log::warn("ombrel_lib", "coloured");
  shutdown_logging();
  EXPECT_NE(read(dir / "logs" / log_file_name(system_clock::now())).find("\x1b["), std::string::npos);
}

TEST(Logging, ALogsPathThatIsAFileDisablesFileLoggingWithAWarning) {
  testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is complete before
  // logging starts.
  std::ofstream(dir / "logs") << "not a folder";
  install_logging(dir / "logs");  // must not throw or stop
  support::log::warn("ombrel_lib", "still running");
  shutdown_logging();
  EXPECT_EQ(read(dir / "logs"), "not a folder");
}

}  // namespace
}  // namespace ombrel::lib
