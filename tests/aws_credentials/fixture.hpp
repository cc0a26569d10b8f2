/*
 * Base class for the credential tests. A test writes its profile files and adjusts the environment
 * first, then either looks up credentials once with resolve or builds a provider from options and
 * sends requests to it with run or ask_together. The requests are coroutines on the fixture's
 * runtime, while the test thread waits for their results.
 */
#pragma once
// A scratch home folder with its own ~/.aws files and an environment that points the providers at
// it. Instance metadata is off so that no test ever sends traffic off the machine.
#include "aws/credentials/chain.hpp"
#include "aws/credentials/environment.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <vector>
#include <fstream>
#include <optional>
#include <string>

namespace ombrel::aws::test {

class CredentialsTest : public ::testing::Test {
 protected:
  CredentialsTest() {
    std::filesystem::create_directories(home_.path() / ".aws");
    env_.set("HOME", home_.path().string());
    env_.set("AWS_EC2_METADATA_DISABLED", "true");
  }

  std::filesystem::path home() const { return home_.path(); }

  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) {
    auto path = home_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the path is returned. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  void write_config(const std::string& content) { write(".aws/config", content); }
  void write_credentials(const std::string& content) { write(".aws/credentials", content); }

  template <class T>
  T run(support::awaitable<T> work) {
    return ombrel::testing::run_to_end(runtime_, std::move(work));
  }

  // Starts `count` concurrent requests for credentials.
  std::vector<std::future<CredentialsResult>> ask_together(const CredentialsProviderPtr& provider, int count) {
    std::vector<std::future<CredentialsResult>> futures;
    for (int i = 0; i < count; ++i) {
      // co_spawn returns at once, so the requests overlap. The caller must keep the provider alive
      // until the futures are ready.
      futures.push_back(
          boost::asio::co_spawn(runtime_.executor(), provider->credentials(no_cancel_), boost::asio::use_future));
    }
    return futures;
  }

  ChainOptions options(std::optional<std::string> profile = std::nullopt) {
    ChainOptions chain;
    chain.env = env_;
    chain.profile = std::move(profile);
    chain.region = "us-east-1";
    chain.http = http_;
    return chain;
  }

  // Builds new options on each call, so changes to the environment between two calls take effect.
  // The local options and token stay valid because run blocks until the coroutine has ended.
  CredentialsResult resolve(std::optional<std::string> profile = std::nullopt) {
    auto chain = options(std::move(profile));
    support::CancellationToken cancel;
    return run(resolve_credentials(chain, cancel));
  }

  // Members are destroyed in reverse order, so the token must stay declared before the runtime.
  support::CancellationToken no_cancel_;  // outlives every coroutine a test starts
  support::Runtime runtime_{2};
  ombrel::testing::TempDir home_;
  Environment env_;
  HttpClientPtr http_ = make_http_client();
};

}  // namespace ombrel::aws::test
