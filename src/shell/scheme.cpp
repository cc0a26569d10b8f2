/*
 * Answers WebKit's requests for the page's scheme from the embedded assets. register_page_scheme
 * installs serve as the handler and hands it the asset table as user data. Each request is
 * finished once, either with a response built from the asset or, through fail, with an error.
 */
#include "shell/scheme.hpp"

#include <string>

#include "support/log.hpp"

namespace ombrel::shell {
namespace {

constexpr const char* kTarget = "ombrel_lib";

void fail(WebKitURISchemeRequest* request, GQuark domain, int code, const std::string& message) {
  GError* error = g_error_new_literal(domain, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  // The request does not take over the error, so it is freed here.
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const EmbeddedAssets& assets = *static_cast<const EmbeddedAssets*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The slash at the end of kStartUri closes the host name, so a longer host that merely begins
  // with "localhost" is refused.
  if (!uri.starts_with(kStartUri)) {
    fail(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host");
    return;
  }
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto served = assets.serve(path ? path : "/");
  if (!served) {
    support::log::error(kTarget, "Failed to serve {}: {}", uri, served.error());
    fail(request, G_IO_ERROR, G_IO_ERROR_FAILED, served.error());
    return;
  }
  const gsize size = served->body.size();
  // Copies the body: WebKit may read the stream after this function has returned and `served` is
  // gone.
  GBytes* bytes = g_bytes_new(served->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  // Once headers are given, WebKit takes the content type from them only.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  // Tells the engine to keep to the declared type and not guess one from the content.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Finishing the request took a reference of its own, so ours is dropped.
  g_object_unref(response);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const EmbeddedAssets& assets) {
  // No destroy function is given, since the table is only borrowed; the cast merely fits the
  // untyped user data, and serve reads it as const again.
  webkit_web_context_register_uri_scheme(context, kScheme, &serve, const_cast<EmbeddedAssets*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace ombrel::shell
