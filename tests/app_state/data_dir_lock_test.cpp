// The data folder's lock: a second holder is refused whatever happens to the lock file's name, an
// older Ombrel (which locks only the file) and this one exclude each other, and a file system that
// refuses locks lets the start go on with a warning.
#include "app_state/data_dir_lock.hpp"

#include "testing/log_capture.hpp"
#include "testing/paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using ombrel::app_state::DataDirLock;
using ombrel::app_state::kDataDirLockFile;
using ombrel::testing::LogCapture;
using ombrel::testing::TempDir;

namespace {

// What the file system answers to `flock`: 0 locks as the kernel does, an error number refuses.
struct Refusal {
  int folder = 0;  // a lock on a folder's own descriptor
  int file = 0;    // a lock on a file's
};
Refusal refusal;

}  // namespace

// Stands in for the C library's `flock` in this whole test program, DataDirLock's own calls
// included: a lock the current refusal names fails with its error, every other call goes to the
// kernel. (The definition in the program comes before the library's when symbols are resolved.)
extern "C" int flock(int fd, int operation) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    const int refused = S_ISDIR(st.st_mode) ? refusal.folder : refusal.file;
    if (refused != 0) {
      errno = refused;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace {

class DataDirLockTest : public ::testing::Test {
 protected:
  void TearDown() override { refusal = {}; }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
  std::string in_use_ = "Ombrel is already running: another Ombrel process uses the data folder " + data_.string();
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST_F(DataDirLockTest, ASecondHolderIsRefusedWhateverHappensToTheLockFile) {
  struct Case {
    const char* name;
    Refusal refusal;                                  // the file system's answer to both holders
    std::function<void(const fs::path&)> meanwhile;   // done to the folder while the first holds it
    bool held;                                        // the first holds the folder
    const char* warning;                              // part of the warning the first start logs
  };
  const auto nothing = [](const fs::path&) {};
  const auto deleted = [](const fs::path& data) { fs::remove(data / kDataDirLockFile); };
  const auto renamed_over = [](const fs::path& data) {
    write(data / "other", "x");
    fs::rename(data / "other", data / kDataDirLockFile);
  };
  const Case cases[] = {
      {"held by another holder", {}, nothing, true, nullptr},
      {"the lock file deleted while held", {}, deleted, true, nullptr},
      {"another file renamed over the lock file", {}, renamed_over, true, nullptr},
      {"a file system without locks (ENOLCK)", {ENOLCK, ENOLCK}, nothing, false,
       "cannot be locked on this file system (No locks available); Ombrel runs without the lock"},
      {"a file system without locks (EOPNOTSUPP)", {EOPNOTSUPP, EOPNOTSUPP}, nothing, false,
       "cannot be locked on this file system (Operation not supported); Ombrel runs without the lock"},
      // NFS takes `flock` as a lock on the whole file, which it refuses on a read-only descriptor.
      {"a folder that refuses its own lock, the file locked", {EBADF, 0}, nothing, true,
       "cannot be locked itself (Bad file descriptor); it is locked through its lock file alone"},
      {"a lock file that refuses locks, the folder locked", {0, ENOLCK}, nothing, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    refusal = c.refusal;
    std::optional<DataDirLock> first;
    {
      LogCapture log;
      auto taken = DataDirLock::acquire(data_);
      EXPECT_TRUE(taken) << taken.error().message;
      if (!taken) continue;
      first.emplace(std::move(*taken));
      const auto warned = log.lines_with("ombrel_lib::app_state");
      if (c.warning == nullptr) {
        EXPECT_TRUE(warned.empty()) << log.text();
      } else {
        EXPECT_EQ(warned.size(), 1u) << log.text();
        if (warned.empty()) continue;
        EXPECT_EQ(warned[0].first, spdlog::level::warn);
        EXPECT_NE(warned[0].second.find("The data folder " + data_.string() + " " + c.warning), std::string::npos)
            << warned[0].second;
      }
    }
    c.meanwhile(data_);

    // A second start on the same file system, then one where locks work.
    for (const Refusal second_refusal : {c.refusal, Refusal{}}) {
      refusal = second_refusal;
      auto second = DataDirLock::acquire(data_);
      EXPECT_EQ(!second, c.held);
      if (!second) {
        EXPECT_TRUE(second.error().in_use);
        EXPECT_EQ(second.error().message, in_use_);
      }
    }

    // The first gone, the folder is free.
    first.reset();
    EXPECT_TRUE(DataDirLock::acquire(data_));
  }
}

// An older Ombrel locks only the lock file: the two refuse each other either way round.
TEST_F(DataDirLockTest, AnOlderOmbrelHoldingTheLockFileAndThisOneExcludeEachOther) {
  fs::create_directories(data_);
  const auto file = data_ / kDataDirLockFile;
  const int older = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(older, 0);
  ASSERT_EQ(::flock(older, LOCK_EX | LOCK_NB), 0);
  auto refused = DataDirLock::acquire(data_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().in_use);
  EXPECT_EQ(refused.error().message, in_use_);
  ::close(older);

  auto held = DataDirLock::acquire(data_);
  ASSERT_TRUE(held) << held.error().message;
  const int later = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(later, 0);
  EXPECT_EQ(::flock(later, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(later);
}

}  // namespace
