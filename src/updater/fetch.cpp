/*
 * Performs one blocking HTTPS GET with libcurl and collects the body in memory. fetch sets up a
 * handle and a Transfer, which the curl callbacks reach through their user pointer while
 * curl_easy_perform runs. The body callback enforces the size limit and reports chunks, and the
 * progress callback polls the stop flag. Afterwards fetch turns the flags, curl's code and the
 * HTTP status, in that order, into the body or an error text.
 */
#include "updater/fetch.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace ombrel::updater {
namespace {

struct Transfer {
  const FetchOptions& options;
  CURL* curl;
  std::string body;
  bool started = false;
  bool reporting = false;  // the body is the one asked for (HTTP 200), not an error page
  bool too_large = false;

  // Runs at the first chunk, when the status is already known, and again from fetch; the flag
  // keeps on_start from being called twice.
  void start() {
    if (started) return;
    started = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    reporting = status == 200;
    if (!reporting || !options.on_start) return;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // curl leaves the length at -1 when the server gives none, which is passed on as nullopt.
    options.on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Tested before the append, so the body never exceeds the limit: with a limit of 10 and 8 bytes
  // held, a chunk of 2 fits and one of 3 ends the transfer.
  if (transfer->body.size() + length > transfer->options.max_bytes) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->start();
  transfer->body.append(data, length);
  if (transfer->reporting && transfer->options.on_chunk) transfer->options.on_chunk(length);
  return length;
}

// A nonzero result makes curl give up with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<Transfer*>(user);
  return transfer->options.stop != nullptr && transfer->options.stop->load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

std::expected<std::string, std::string> fetch(const std::string& url, const FetchOptions& options) {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected("the download could not be set up");
  CURL* curl = handle.get();
  Transfer transfer{options, curl, {}};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  // Keeps curl from using signals for timeouts, which would be unsafe on worker threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_limit.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the line above: less than 1 byte per second for this many seconds counts as a
  // stall.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(options.total_limit.count()));
  // Refuses early when the server announces too large a length; on_body catches bodies of
  // unannounced size.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Ombrel updater");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // curl calls the progress function only when this is 0; without it the stop flag would go
  // unread.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(curl);
  // Checked first, because a refusal in on_body reaches curl as a mere write error.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(fmt::format("the download is larger than {} bytes", options.max_bytes));
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected("the download was stopped");
  if (code != CURLE_OK) {
    return std::unexpected(
        fmt::format("the download failed: {}", error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // For curl an answer such as 404 is a success, so the status needs its own check.
  if (status != 200) return std::unexpected(fmt::format("the server answered HTTP {}", status));
  // An empty body never reaches on_body, so on_start is called here in that case.
  transfer.start();
  return std::move(transfer.body);
}

}  // namespace ombrel::updater
