#include "support/paths.hpp"

#include <cstdlib>
#include <stdexcept>

namespace ombrel::testing {
namespace {
std::filesystem::path from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) throw std::runtime_error(std::string(name) + " is not set (run the test through ctest)");
  return value;
}
}  // namespace

std::filesystem::path source_dir() { return from_env("OMBREL_SOURCE_DIR"); }
std::filesystem::path binary_dir() { return from_env("OMBREL_BINARY_DIR"); }
std::filesystem::path shared_dir() { return from_env("OMBREL_SHARED_DIR"); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ombrel::testing
