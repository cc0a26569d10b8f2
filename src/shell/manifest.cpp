/*
 * Assembles the program's AppContext from built-in constants, the update settings and two asset
 * tables. build_app_context does the work on the calling thread. build_app_context_on_thread runs
 * it on a helper thread and passes input and result through one ThreadJob, which the caller reads
 * only after joining.
 */
#include "shell/manifest.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "application/logging.hpp"
#include "support/result.hpp"

#ifndef OMBREL_UPDATE_ENDPOINT
#define OMBREL_UPDATE_ENDPOINT ""
#endif
#ifndef OMBREL_UPDATE_PUBKEY
#define OMBREL_UPDATE_PUBKEY ""
#endif

namespace ombrel::shell {

namespace {

UpdaterConfig updater_config() {
  UpdaterConfig config{OMBREL_UPDATE_ENDPOINT, OMBREL_UPDATE_PUBKEY, "", 0};
#ifdef OMBREL_UPDATE_TEST_SETTINGS
  // An unset variable keeps the value from the initialiser; one set to an empty string replaces
  // it.
  auto take = [](const char* name, std::string& into) {
    if (const char* value = std::getenv(name); value != nullptr) into = value;
  };
  take("OMBREL_TEST_UPDATE_ENDPOINT", config.endpoint);
  take("OMBREL_TEST_UPDATE_PUBKEY", config.pubkey);
  take("OMBREL_TEST_UPDATE_CA_FILE", config.ca_file);
  std::string stall;
  take("OMBREL_TEST_UPDATE_STALL_SECONDS", stall);
  // Empty or non-numeric text leaves stall_seconds at 0; "12s" gives 12, as parsing stops at the
  // first non-digit.
  std::from_chars(stall.data(), stall.data() + stall.size(), config.stall_seconds);
#endif
  return config;
}

}  // namespace

std::expected<AppContext, std::string> build_app_context(AssetTable page_assets, AssetTable icon_assets) {
  Identity identity;
  const SemanticVersion version = OMBREL_TRY(parse_version(identity.version));
  return AppContext{
      .identity = identity,
      .version = version,
      .window = WindowConfig{},
      .updater = updater_config(),
      .permissions = PermissionSet::resolved(),
      .assets = EmbeddedAssets(page_assets),
      .icons = EmbeddedAssets(icon_assets),
  };
}

namespace {

struct ThreadJob {
  AssetTable page_assets;
  AssetTable icon_assets;
  std::optional<std::expected<AppContext, std::string>> result;
};

// An exception must not leave a thread's start function, as that would terminate the process
// without the caller's message.
void* build_on_thread(void* argument) {
  auto* job = static_cast<ThreadJob*>(argument);
  try {
    job->result = build_app_context(job->page_assets, job->icon_assets);
  } catch (...) {
    // Leaves no result: the caller ends the process.
  }
  return nullptr;
}

}  // namespace

std::expected<AppContext, std::string> build_app_context_on_thread(AssetTable page_assets, AssetTable icon_assets) {
  ThreadJob job{page_assets, icon_assets, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, build_on_thread, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) application::fatal_startup_error("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app-context");
  // The job lives on this stack frame, so the join must come before it is read or goes out of
  // scope.
  pthread_join(thread, nullptr);
  // Empty means that the build threw; an error that build_app_context returned is a result and
  // goes back to the caller.
  if (!job.result) application::fatal_startup_error("the generated application context failed during creation", 101);
  return std::move(*job.result);
}

}  // namespace ombrel::shell
