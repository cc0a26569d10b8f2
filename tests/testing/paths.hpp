#pragma once
// Where a test finds the source tree, the build tree and a fresh scratch folder, and a file's bytes.
#include <filesystem>
#include <string>

namespace ombrel::testing {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// A new empty folder under the system's temporary folder, removed when the value is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file, as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace ombrel::testing
