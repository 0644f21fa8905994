#pragma once
// The host's HTTP client: the page's requests and file transfers go through
// here. Callable from any number of worker threads at once; every failure is
// the exact text the page sees.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "services/curl_session.hpp"
#include "services/proxy_config.hpp"

namespace installer {

// Used instead of the system's proxy configuration.
using ExplicitProxy = ProxyRoute;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};              // sent as given, in order
  std::optional<std::string> body{};  // sent whenever present, even when empty (not with HEAD)
  std::optional<ExplicitProxy> proxy{};
  std::shared_ptr<std::atomic<bool>> cancelled{};  // may be null
  long time_limit_ms = 0;                          // for the whole exchange; 0: none
  // Without an explicit proxy the system's configuration applies: the proxy
  // environment variables, then this resolver's answer (none when empty).
  OsProxySource os_proxies{};
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // the reason phrase of the final status line; "" when it has none
  std::string url;          // after redirects
  HttpHeaders headers;      // of the final response, in order
  std::string body;         // empty when it went to a sink
};

// The page's requests are for manifests, times and small reports; a larger
// body is refused as it arrives, so no server can make the host hold more.
inline constexpr std::size_t kMaxFetchBodyBytes = 32 * 1024 * 1024;

// Refuses a response body above kMaxFetchBodyBytes.
Result<HttpResponse> http_fetch(const HttpRequest& request);

// The same, handing the body to `on_body` piece by piece as it arrives rather
// than holding it: the response carries none.
using FetchBodySink = std::function<void(std::string_view piece)>;
Result<HttpResponse> http_fetch(const HttpRequest& request, const FetchBodySink& on_body);

struct TransferProgress {
  std::uint64_t progress;  // bytes so far
  std::uint64_t total;     // 0 when unknown
};
using TransferProgressHandler = std::function<void(TransferProgress)>;

// Saves the body of a 2xx answer to `file_path` as the download command does;
// on any failure no file is left behind.
Status transfer_download(const std::string& url, const std::string& file_path,
                         const HttpHeaders& headers, const OsProxySource& os_proxies,
                         const TransferProgressHandler& on_progress);

// POSTs the file's bytes and answers the body of the 2xx response.
Result<std::string> transfer_upload(const std::string& url, const std::string& file_path,
                                    const HttpHeaders& headers, const OsProxySource& os_proxies,
                                    const TransferProgressHandler& on_progress);

}  // namespace installer
