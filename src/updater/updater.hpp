#pragma once
// The program's updater: asks the update endpoint for a newer release, downloads its package,
// verifies the package's signature against the build's key, and replaces the program's file with
// it. A found release is held under a handle ("rid") until it is installed or closed. Checks and
// installs run on worker threads of their own; their callbacks are called there. Destroying the
// updater stops every transfer and waits for the workers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "updater/fetch.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"

namespace ombrel::updater {

// The refusal of a build that carries no update endpoint or no signing key.
inline constexpr const char* kUnavailableText =
    "Updates are not available: the update service cannot be reached from this build";

struct UpdaterSettings {
  std::string endpoint;    // the update manifest's https:// address
  std::string public_key;  // Base64 of the minisign public key file; empty: no updates
  std::filesystem::path ca_file;  // certificate authorities to trust instead of the system's (tests)
  std::chrono::seconds stall_limit{30};
};

// What a check offers the page.
struct Offer {
  std::uint64_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
};

struct DownloadEvent {
  enum class Kind { started, progress, finished } kind;
  std::optional<std::uint64_t> content_length;  // started
  std::size_t chunk_length = 0;                 // progress
};

// The longest a manifest read and a package download may take, whatever their pace.
inline constexpr std::chrono::seconds kManifestTimeLimit{60};
inline constexpr std::chrono::seconds kPackageTimeLimit{30 * 60};

// The largest update manifest and package taken.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;

class Updater {
 public:
  using CheckDone = std::function<void(std::expected<std::optional<Offer>, std::string>)>;
  using Progress = std::function<void(const DownloadEvent&)>;
  using InstallDone = std::function<void(std::expected<void, std::string>)>;

  // `program` is the program's file, resolved when the process started: the file an install
  // replaces and a restart runs.
  Updater(UpdaterSettings settings, Version running, std::filesystem::path program);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Whether this build can update itself at all.
  bool available() const;

  // Fetches the update manifest: an offer when it names a version newer than the running one.
  void check(CheckDone done);
  // Downloads the package of offer `rid`, verifies it and replaces the program's file.
  void download_and_install(std::uint64_t rid, Progress progress, InstallDone done);
  // Releases offer `rid`; false when there is no such offer.
  bool close(std::uint64_t rid);

 private:
  struct Held {
    Release release;
    bool installing = false;
  };

  void spawn(std::function<void()> work);
  // A download's limits: these, with the settings' stall limit and authorities, stopped with us.
  FetchOptions fetch_options(std::size_t max_bytes, std::chrono::seconds total_limit) const;
  std::expected<std::optional<Offer>, std::string> run_check();
  std::expected<void, std::string> run_install(const Release& release, const Progress& progress);

  UpdaterSettings settings_;
  Version running_;
  std::filesystem::path program_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::uint64_t, Held> offers_;
  std::uint64_t next_rid_ = 0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Running workers, and finished ones until the next spawn joins them.
  std::vector<Worker> workers_;
};

}  // namespace ombrel::updater
