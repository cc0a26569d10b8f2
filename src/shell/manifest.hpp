#pragma once
// The program's built-in shell configuration: identity, the window "main", the page's security
// policy (in assets.hpp), the updater settings, the default window icon and the permission set.
// Built once at start-up on a thread of its own and read-only afterwards.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/permissions.hpp"
#include "updater/version.hpp"

namespace ombrel::shell {

struct Identity {
  std::string_view product_name = "Ombrel";
  std::string_view version = OMBREL_VERSION;  // the project version, set by the build
  std::string_view identifier = "com.droviksoftware.ombrel";
  std::string_view description =
      "Ombrel: a desktop client for AWS SQS \u2014 browse, search, and manage queue messages.";
  std::string_view authors = "Drovik Software";
};

struct WindowConfig {
  std::string_view label = "main";
  std::string_view url = "index.html";
  std::string_view title = "Ombrel";
  int width = 1600;
  int height = 800;
  int min_width = 1600;
  int min_height = 600;
  bool visible = false;  // created hidden; the page shows it once it has painted
  bool resizable = true;
  bool dark = true;
  std::uint8_t background[4] = {7, 9, 15, 255};  // #07090F, the page's base colour
  bool zoom_hotkeys = false;
};

// The updater's endpoint and the public key that verifies update packages: build settings (see
// OMBREL_UPDATE_ENDPOINT and OMBREL_UPDATE_PUBKEY), not secrets. A build with the test settings
// (OMBREL_UPDATE_TEST_SETTINGS, never a release build) takes the endpoint, the key, a certificate
// authority file and the stall limit from OMBREL_TEST_UPDATE_ENDPOINT, OMBREL_TEST_UPDATE_PUBKEY,
// OMBREL_TEST_UPDATE_CA_FILE and OMBREL_TEST_UPDATE_STALL_SECONDS when they are set.
struct UpdaterConfig {
  std::string endpoint;
  std::string pubkey;
  std::string ca_file;    // empty: the system's certificate authorities
  int stall_seconds = 0;  // 0: the updater's own limit
};

// "MAJOR.MINOR.PATCH" (no pre-release, no build metadata).
using SemanticVersion = updater::Version;
using updater::parse_version;

struct AppContext {
  Identity identity;
  SemanticVersion version;
  WindowConfig window;
  UpdaterConfig updater;
  PermissionSet permissions;
  EmbeddedAssets assets;
  EmbeddedAssets icons;
};

// Builds the context around the given asset tables. Fails only if a built-in constant is broken.
std::expected<AppContext, std::string> build_app_context(AssetTable page_assets, AssetTable icon_assets);

// Builds the context on a thread with an 8 MiB stack and waits for it. Stops the process with
// "unable to create thread with 8MiB stack" when the thread cannot be started.
std::expected<AppContext, std::string> build_app_context_on_thread(AssetTable page_assets, AssetTable icon_assets);

}  // namespace ombrel::shell
