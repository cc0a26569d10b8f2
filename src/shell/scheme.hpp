#pragma once
// The program's own scheme: ombrel://localhost/ serves the embedded page.
#include <webkit2/webkit2.h>

#include "shell/assets.hpp"

namespace ombrel::shell {

inline constexpr const char* kScheme = "ombrel";
inline constexpr const char* kStartUri = "ombrel://localhost/";

// Registers the scheme on `context` (secure and CORS-enabled, for module scripts), serving
// `assets`, which must outlive the context.
void register_page_scheme(WebKitWebContext* context, const EmbeddedAssets& assets);

}  // namespace ombrel::shell
