#include "support/paths.hpp"

#include <cstdlib>
#include <stdexcept>

namespace ombrel::testing {
namespace {
// CTest passes the folders in the environment; the build's own folders are the fallback (the
// discovered tests may receive only the first variable of their ENVIRONMENT property).
std::filesystem::path from_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value && *value) return value;
  if (fallback && *fallback) return fallback;
  throw std::runtime_error(std::string(name) + " is not set (run the test through ctest)");
}

#ifndef OMBREL_DEFAULT_SOURCE_DIR
#define OMBREL_DEFAULT_SOURCE_DIR ""
#endif
#ifndef OMBREL_DEFAULT_BINARY_DIR
#define OMBREL_DEFAULT_BINARY_DIR ""
#endif
#ifndef OMBREL_DEFAULT_SHARED_DIR
#define OMBREL_DEFAULT_SHARED_DIR ""
#endif
}  // namespace

std::filesystem::path source_dir() { return from_env("OMBREL_SOURCE_DIR", OMBREL_DEFAULT_SOURCE_DIR); }
std::filesystem::path binary_dir() { return from_env("OMBREL_BINARY_DIR", OMBREL_DEFAULT_BINARY_DIR); }
std::filesystem::path shared_dir() { return from_env("OMBREL_SHARED_DIR", OMBREL_DEFAULT_SHARED_DIR); }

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
