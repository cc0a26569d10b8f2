/*
 * Gives tests the source and build folders fixed at compile time, a scratch folder that lives as
 * long as its value, and a whole-file reader.
 */
#include "testing/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ombrel::testing {
// The build compiles its own folders into the test support library.
std::filesystem::path source_dir() { return OMBREL_SOURCE_DIR; }
std::filesystem::path binary_dir() { return OMBREL_BINARY_DIR; }

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the pattern must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace ombrel::testing
