// Resident memory taken by installing logging, measured in two fresh child processes so neither
// sees the other's pages:
//   ours:   application::install_logging (the log queue takes memory as lines arrive);
//   spdlog: spdlog's asynchronous logger over a thread pool of the same 128,000-line bound, whose
//           ring is allocated in full at start.
// Each reports the RSS before, after installing, and after 1,000 warnings have been written.
// Not a test. Run: build/release/bench/logging/logging_memory_bench
#include "application/logging.hpp"
#include "support/log.hpp"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void install_ours(const std::filesystem::path& logs) { ombrel::application::install_logging(logs); }

void install_spdlog(const std::filesystem::path& logs) {
  std::filesystem::create_directories(logs);
  spdlog::init_thread_pool(ombrel::application::kLogQueueLines, 1);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((logs / "spdlog.log").string());
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

void measure(const char* name, void (*install)(const std::filesystem::path&), const std::filesystem::path& logs) {
  const long before = rss_kb();
  install(logs);
  const long installed = rss_kb();
  for (int i = 0; i < 1'000; ++i) ombrel::support::log::warn("ombrel_lib", "benchmark warning number {}", i);
  spdlog::default_logger_raw()->flush();
  ombrel::application::shutdown_logging();
  const long logged = rss_kb();
  std::printf("%-7s RSS before %7ld kB, after installing %7ld kB (+%ld kB), after 1,000 warnings %7ld kB (+%ld kB)\n",
              name, before, installed, installed - before, logged, logged - before);
  std::fflush(stdout);
}

}  // namespace

int main() {
  char folder[] = "/tmp/ombrel-logging-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::filesystem::path root(folder);
  const struct {
    const char* name;
    void (*install)(const std::filesystem::path&);
  } runs[] = {{"ours", install_ours}, {"spdlog", install_spdlog}};
  for (const auto& run : runs) {
    const pid_t child = ::fork();
    if (child == 0) {
      measure(run.name, run.install, root / run.name);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  std::filesystem::remove_all(root);
  return 0;
}
