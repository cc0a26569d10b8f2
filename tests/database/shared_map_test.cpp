// Every connection of the process reads the store file through one memory map, which follows the
// file as it grows and shrinks; and every connection opens the file in its held folder, whatever
// becomes of the folder and the folders above it.
#include "database/sqlite.hpp"
#include "support/held_folder.hpp"
#include "testing/store_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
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

// Everything under `root` but the folder at `skipped`: each file with its bytes, each folder, each
// link with its target (never followed).
std::map<std::string, std::string> tree_contents(const std::filesystem::path& root,
                                                 const std::filesystem::path& skipped) {
  std::map<std::string, std::string> contents;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it)(); ++it) {
    const auto name = std::filesystem::relative(it->path(), root).string();
    if (it->path() == skipped) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      contents[name] = "link to " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      contents[name] = "folder";
    } else {
      contents[name] = ombrel::testing::read_file(it->path());
    }
  }
  return contents;
}

TEST(SharedMap, EveryConnectionOpensTheStoreInItsHeldFolderWhateverBecomesOfTheFoldersAbove) {
  namespace fs = std::filesystem;
  // The data folder is root/x/p/data. While the store is open, the folder or one above it is
  // renamed (or the folder deleted), and something may be left at the old name; a decoy store
  // stands in root/other/data.
  enum class Left { Nothing, AnotherFolder, LinkToIt, RelativeLinkToIt, LinkElsewhere };
  struct Case {
    const char* name;
    const char* renamed;  // under root
    const char* to;       // none: deleted
    Left left;
  };
  const Case cases[] = {
      {"the folder moved, nothing at its path", "x/p/data", "x/p/moved", Left::Nothing},
      {"the folder moved, another folder at its path", "x/p/data", "x/p/moved", Left::AnotherFolder},
      {"the folder moved, a link to it at its path", "x/p/data", "x/p/moved", Left::LinkToIt},
      {"the folder moved, a link elsewhere at its path", "x/p/data", "x/p/moved", Left::LinkElsewhere},
      {"its parent renamed, nothing at the old name", "x/p", "x/p2", Left::Nothing},
      {"its parent renamed, another folder at the old name", "x/p", "x/p2", Left::AnotherFolder},
      {"its parent renamed, a link to it at the old name", "x/p", "x/p2", Left::LinkToIt},
      {"its parent renamed, a relative link to it at the old name", "x/p", "x/p2", Left::RelativeLinkToIt},
      {"its parent renamed, a link elsewhere at the old name", "x/p", "x/p2", Left::LinkElsewhere},
      {"a folder further up renamed, a link to it at the old name", "x", "x2", Left::LinkToIt},
      {"the folder deleted", "x/p/data", nullptr, Left::Nothing},
  };
  // Renames (or deletes) as the case says and answers where the data folder is then.
  const auto change = [](const Case& c, const fs::path& root) -> std::optional<fs::path> {
    const auto old = root / c.renamed;
    if (!c.to) {
      fs::remove_all(old);
      return std::nullopt;
    }
    fs::rename(old, root / c.to);
    switch (c.left) {
      case Left::Nothing:
        break;
      case Left::AnotherFolder:
        fs::create_directories(root / "x/p/data");
        break;
      case Left::LinkToIt:
        fs::create_directory_symlink(root / c.to, old);
        break;
      case Left::RelativeLinkToIt:
        fs::create_directory_symlink(fs::path(c.to).filename(), old);
        break;
      case Left::LinkElsewhere:
        fs::create_directory_symlink(root / "other", old);
        break;
    }
    const auto inside = fs::path("x/p/data").lexically_relative(c.renamed);
    return inside == "." ? root / c.to : root / c.to / inside;
  };
  const auto run = [&](const Case& c) {
    ombrel::testing::TempDir root;
    const auto data = root / "x/p/data";
    fs::create_directories(data);
    fs::create_directories(root / "other/data");
    std::ofstream(data / "cache.db").close();
    std::ofstream(root / "other/data/cache.db") << "another store";
    const auto folder = support::HeldFolder::open(data);
    ASSERT_TRUE(folder);
    support::Runtime runtime{2};
    // No connection is kept between jobs: each opens its own, as the pool does once its
    // connections have been idle or open too long.
    const Pool::Options options{3, std::chrono::seconds(30), std::chrono::steady_clock::duration::zero(),
                                std::chrono::steady_clock::duration::zero(), folder};
    auto opened = ombrel::testing::run_to_end(runtime, Database::open(data / "cache.db", runtime.executor(), options));
    ASSERT_TRUE(opened) << opened.error().display_text();
    auto db = *opened;
    ASSERT_TRUE(ombrel::testing::run_to_end(runtime, db->initialize()));

    const auto now = change(c, root.path());
    const auto elsewhere = tree_contents(root.path(), now.value_or(fs::path()));
    const auto write = [](int i) {
      return [i](Connection& connection) {
        return connection.execute(
            "INSERT INTO app_settings (key, value, updated_at) VALUES (?, 'v', CURRENT_TIMESTAMP)",
            {"written " + std::to_string(i)});
      };
    };
    const auto count = [](Connection& connection) -> DbResult<std::string> {
      auto row =
          connection.fetch_optional("SELECT CAST(count(*) AS TEXT) AS n FROM app_settings WHERE key LIKE 'written %'");
      if (!row) return std::unexpected(std::move(row).error());
      return (*row)->text("n").value_or("?");
    };
    for (int i = 1; i <= 6; ++i) {
      SCOPED_TRACE("job " + std::to_string(i));
      auto written = ombrel::testing::run_to_end(runtime, db->run_in_transaction(write(i)));
      auto counted = ombrel::testing::run_to_end(runtime, db->run_on_connection(count));
      if (!now) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display_text(), support::kFolderDeletedMessage);
        ASSERT_FALSE(counted);
        EXPECT_EQ(counted.error().display_text(), support::kFolderDeletedMessage);
        continue;
      }
      ASSERT_TRUE(written) << written.error().display_text();
      ASSERT_TRUE(counted) << counted.error().display_text();
      EXPECT_EQ(*counted, std::to_string(i));
    }
    EXPECT_TRUE(tree_contents(root.path(), now.value_or(fs::path())) == elsewhere)
        << "nothing written outside the held folder";
    if (now) {
      ASSERT_TRUE(ombrel::testing::run_to_end(runtime, db->truncate_log()));
      EXPECT_EQ(scalar_sql(*now / "cache.db", "SELECT count(*) FROM app_settings WHERE key LIKE 'written %'", true),
                "6");
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

}  // namespace
}  // namespace ombrel::database::testing
