/*
 * Runs update checks and installs on worker threads and keeps the offers found. A check fetches
 * the manifest, compares versions and stores the release under a new handle; an install copies
 * that release out, downloads and verifies the package, then replaces the program's file. mutex_
 * guards the offers, the handle counter and the worker list, and is not held during downloads or
 * while callbacks run. stopping_ reaches the transfers through their fetch options, so the
 * destructor can end them.
 */
#include "updater/updater.hpp"

#include <fmt/format.h>

#include "support/atomic_file.hpp"
#include "support/log.hpp"
#include "updater/fetch.hpp"
#include "updater/signature.hpp"

namespace ombrel::updater {
namespace {

constexpr const char* kTarget = "ombrel_updater";

}  // namespace

Updater::Updater(UpdaterSettings settings, Version running, std::filesystem::path program)
    : settings_(std::move(settings)), running_(running), program_(std::move(program)) {}

Updater::~Updater() {
  // Set before the joins so that running transfers give up soon instead of running to their
  // limits.
  stopping_ = true;
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    // The workers are taken out under the lock but joined without it, since they lock mutex_
    // themselves and a join under it could deadlock.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.thread.join();
}

bool Updater::available() const { return !settings_.endpoint.empty() && !settings_.public_key.empty(); }

FetchOptions Updater::fetch_options(std::size_t max_bytes, std::chrono::seconds total_limit) const {
  FetchOptions options;
  options.max_bytes = max_bytes;
  options.total_limit = total_limit;
  options.stall_limit = settings_.stall_limit;
  options.ca_file = settings_.ca_file;
  // The pointer stays valid because the destructor joins the workers before the members are
  // destroyed.
  options.stop = &stopping_;
  return options;
}

// Joins workers that have finished, then starts a new one, so the list doesn't grow with each
// check.
void Updater::spawn(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.finished->load()) return false;
    // Joining under the lock is fine here: the flag is set only after work() has returned, so the
    // thread no longer needs mutex_ for it.
    worker.thread.join();  // at its end already
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([work = std::move(work), finished] {
                              work();
                              finished->store(true);
                            }),
                            finished});
}

void Updater::check(CheckDone done) {
  if (!available()) {
    // Called on the caller's own thread, before check returns; no worker is started.
    done(std::unexpected(kUnavailableText));
    return;
  }
  spawn([this, done = std::move(done)] { done(run_check()); });
}

std::expected<std::optional<Offer>, std::string> Updater::run_check() {
  FetchOptions options = fetch_options(kMaxManifestBytes, kManifestTimeLimit);
  auto manifest = fetch(settings_.endpoint, options);
  if (!manifest) {
    support::log::warn(kTarget, "Update check failed: {}", manifest.error());
    return std::unexpected("Couldn't read the update manifest: " + manifest.error());
  }
  auto release = read_release(*manifest, platform_key());
  if (!release) {
    support::log::warn(kTarget, "Update check failed: {}", release.error());
    return std::unexpected(release.error());
  }
  // An equal or older version is a success without an offer, not an error.
  if (release->version <= running_) return std::optional<Offer>();

  std::lock_guard lock(mutex_);
  // Counted up before use, so the first handle is 1 and a closed one is not handed out again.
  const std::uint64_t rid = ++next_rid_;
  Offer offer{rid, to_string(running_), to_string(release->version), release->date, release->notes};
  offers_.emplace(rid, Held{std::move(*release)});
  support::log::info(kTarget, "Update {} offered (running {})", offer.version, offer.current_version);
  return offer;
}

void Updater::download_and_install(std::uint64_t rid, Progress progress, InstallDone done) {
  std::optional<Release> release;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    // The flag allows one install per offer at a time; a second request gets the same refusal as
    // an unknown handle.
    if (it != offers_.end() && !it->second.installing) {
      it->second.installing = true;
      // A copy, so that close may erase the offer while the install goes on.
      release = it->second.release;
    }
  }
  if (!release) {
    done(std::unexpected(fmt::format("No update is held under handle {}", rid)));
    return;
  }
  spawn([this, rid, release = std::move(*release), progress = std::move(progress), done = std::move(done)] {
    auto result = run_install(release, progress);
    {
      std::lock_guard lock(mutex_);
      // Looked up again because the offer may have been closed meanwhile. If it is still held, it
      // can be installed again, for example after a failed download.
      if (auto it = offers_.find(rid); it != offers_.end()) it->second.installing = false;
    }
    if (!result) support::log::warn(kTarget, "Update {} not installed: {}", to_string(release.version), result.error());
    done(std::move(result));
  });
}

std::expected<void, std::string> Updater::run_install(const Release& release, const Progress& progress) {
  FetchOptions options = fetch_options(kMaxPackageBytes, kPackageTimeLimit);
  options.on_start = [&](std::optional<std::uint64_t> length) {
    progress(DownloadEvent{DownloadEvent::Kind::started, length, 0});
  };
  options.on_chunk = [&](std::size_t length) {
    progress(DownloadEvent{DownloadEvent::Kind::progress, std::nullopt, length});
  };
  auto package = fetch(release.url, options);
  if (!package) return std::unexpected(package.error());
  // Reports the end of the download only; verification and replacement can still fail after it.
  progress(DownloadEvent{DownloadEvent::Kind::finished, std::nullopt, 0});

  const std::string version = to_string(release.version);
  // Comes before any write, so a package that fails leaves the program's file as it was.
  auto verified = verify_package(settings_.public_key, release.signature, *package, version);
  if (!verified) return std::unexpected(verified.error());
  // The stop flag ends only the transfer by itself, so it is read once more before the file is
  // replaced.
  if (stopping_) return std::unexpected("the update was stopped");
  // Mode 0755 keeps the new program file executable.
  auto written = support::write_file_atomically(program_, *package, 0755);
  if (!written) return std::unexpected("the program's file could not be replaced: " + written.error());
  support::log::info(kTarget, "Update {} installed into {}", version, program_.string());
  return {};
}

bool Updater::close(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  return offers_.erase(rid) > 0;
}

}  // namespace ombrel::updater
