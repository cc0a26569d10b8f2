// Every connection of the process reads the store file through one memory map, which follows the
// file as it grows and shrinks.
#include "database/sqlite.hpp"
#include "testing/store_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace ombrel::database::testing {
namespace {

// How many mappings of the file the process holds.
int mappings_of(const std::filesystem::path& file) {
  std::ifstream maps("/proc/self/maps");
  const auto name = std::filesystem::canonical(file).string();
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) ++count;
  }
  return count;
}

std::unique_ptr<Connection> open_configured(const std::filesystem::path& file) {
  auto connection = Connection::open(file);
  EXPECT_TRUE(connection) << connection.error().display_text();
  EXPECT_TRUE((*connection)->configure());
  return std::move(*connection);
}

std::string sum_and_count(Connection& c) {
  auto row = c.fetch_optional("SELECT count(*) || ' ' || sum(n) || ' ' || sum(length(b)) AS s FROM numbers");
  EXPECT_TRUE(row && *row);
  return (*row)->text("s").value_or("?");
}

void add_rows(Connection& c, int from, int to) {
  ASSERT_TRUE(
      c.execute("INSERT INTO numbers WITH RECURSIVE r(x) AS (SELECT ? UNION ALL SELECT x + 1 FROM r WHERE x < ?) "
                "SELECT x, randomblob(900) FROM r",
                {std::int64_t{from}, std::int64_t{to}}));
}

TEST(SharedMap, ConnectionsShareOneMapThatFollowsTheFile) {
  ombrel::testing::TempDir dir;
  const auto file = dir / "cache.db";
  std::ofstream(file).close();
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < 3; ++i) connections.push_back(open_configured(file));
  auto& writer = *connections[0];
  ASSERT_TRUE(writer.execute_batch("CREATE TABLE numbers (n INTEGER, b BLOB)"));
  add_rows(writer, 1, 2000);

  for (auto& c : connections) EXPECT_EQ(sum_and_count(*c), "2000 2001000 1800000");
  EXPECT_EQ(mappings_of(file), 1);

  // Grown by one connection: the others read the new pages.
  add_rows(writer, 2001, 6000);
  for (auto& c : connections) EXPECT_EQ(sum_and_count(*c), "6000 18003000 5400000");

  // Shrunk by one connection: the others read what is left.
  ASSERT_TRUE(writer.execute_batch("DELETE FROM numbers WHERE n > 10; VACUUM"));
  for (auto& c : connections) EXPECT_EQ(sum_and_count(*c), "10 55 9000");
  add_rows(writer, 11, 3000);
  for (auto& c : connections) EXPECT_EQ(sum_and_count(*c), "3000 4501500 2700000");
  EXPECT_LE(mappings_of(file), 2) << "maps no longer in use are given back";

  connections.clear();
  EXPECT_EQ(mappings_of(file), 0);
}

}  // namespace
}  // namespace ombrel::database::testing
