// The data folder through ombrel-cmd: a store on a file system without shared memory, which keeps
// the rollback journal.
#include "command_runner.hpp"

#include "testing/paths.hpp"
#include "testing/store_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using nlohmann::json;
using ombrel::database::testing::scalar_sql;
using ombrel::testing::CommandRunner;
using ombrel::testing::read_file;
using ombrel::testing::RunnerOptions;
using ombrel::testing::TempDir;

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override { ombrel::testing::isolate_from_the_machine(dir_.path()); }

  TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  std::filesystem::path file_ = data_ / "cache.db";
};

// The journal mode a file declares in its header (bytes 18 and 19: 1 for the rollback journal, 2
// for write-ahead logging).
std::string header_journal(const std::filesystem::path& file) {
  const auto bytes = read_file(file);
  if (bytes.size() < 20) return "no header";
  return std::to_string(static_cast<int>(bytes[18])) + std::to_string(static_cast<int>(bytes[19]));
}

TEST_F(DataFolder, AStoreOnAFileSystemWithoutSharedMemoryKeepsTheRollbackJournalAndWorks) {
  std::string sanitizer_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The library comes ahead of the sanitizer's runtime, which would refuse to start otherwise.
  sanitizer_options += (sanitizer_options.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  const RunnerOptions without_shared_memory{
      std::nullopt,
      {{"LD_PRELOAD", OMBREL_NO_SHARED_MEMORY_SHIM}, {"ASAN_OPTIONS", sanitizer_options}}};
  struct Case {
    const char* name;
    bool existing;  // a store made on an ordinary file system first, in write-ahead logging
  };
  for (const Case c : {Case{"a new store", false}, Case{"an existing store", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_);
    if (c.existing) {
      CommandRunner before(data_);
      ASSERT_TRUE(before.call("record_policy_acceptance").contains("ok"));
      ASSERT_EQ(before.finish(), 0);
      ASSERT_EQ(header_journal(file_), "22") << "write-ahead logging";
    }
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      CommandRunner runner(data_, without_shared_memory);
      EXPECT_TRUE(runner.call("record_policy_acceptance").contains("ok"));
      const auto accepted = runner.call("get_policy_acceptance");
      EXPECT_EQ(accepted["ok"].value("accepted", false), true) << accepted;
      // Several reads at once, each on a connection of the pool.
      for (int i = 0; i < 6; ++i) runner.send_line(json{{"cmd", "get_policy_acceptance"}, {"id", 100 + i}}.dump());
      for (int answered = 0; answered < 6;) {
        const auto line = runner.next_line();
        ASSERT_TRUE(line) << "no answer";
        if (line->contains("event")) continue;
        EXPECT_TRUE(line->contains("ok")) << *line;
        ++answered;
      }
      EXPECT_EQ(runner.finish(), 0);
      EXPECT_EQ(header_journal(file_), "11") << "the rollback journal";
    }
    EXPECT_EQ(scalar_sql(file_, "PRAGMA journal_mode", true), "delete");
  }
}

}  // namespace
