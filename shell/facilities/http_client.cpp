/*
 * Carries out the page's HTTP requests and file transfers. Fetches and uploads turn the request
 * into a list of proxy routes and give over_routes a callable that makes one attempt on one route,
 * with its own session, counters and buffers. Downloads hand the system's proxy configuration to
 * fetch_into_file instead and only follow its progress through hooks. Failures travel back as
 * Result or Status values, and nothing declared here keeps state from one call to the next.
 */
#include "shell/facilities/http_client.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/os_error.hpp"
#include "services/body_to_file.hpp"

namespace installer {
namespace {

// Without an explicit proxy the system's configuration applies, its roads
// tried in order.
std::vector<ProxyRoute> routes(const HttpRequest& request) {
  // An explicit proxy gives a list of exactly one route, so the system's configuration is neither
  // read nor used as a second choice.
  if (request.proxy) return {explicit_route(*request.proxy, request.url)};
  return system_proxy_config(request.os_proxies).routes_for(request.url);
}

Result<std::unique_ptr<CurlSession>> open_session(const HttpRequest& request,
                                                  const ProxyRoute& route,
                                                  CurlSession::BodySink on_body) {
  return CurlSession::open(
      SessionRequest{request.method, request.url, request.headers, request.body, route,
                     request.cancelled, request.time_limit_ms},
      std::move(on_body));
}

Result<HttpResponse> fetch_over(const HttpRequest& request, const ProxyRoute& route,
                                const FetchBodySink& on_body) {
  const std::string too_large = "response body larger than " + std::to_string(kMaxFetchBodyBytes) +
                                " bytes for url (" + request.url + ")";
  // Starts at zero for each attempt. Like too_large, it is declared before the session that holds
  // it by reference through the sink, so it is destroyed after it.
  std::size_t received = 0;
  auto opened =
      open_session(request, route, [&](const CurlSession&, std::string_view chunk) -> Status {
        // The subtraction cannot wrap, because received never passes the limit. With 33554000 of
        // the 33554432 bytes in, a chunk of 432 still fits, while one of 433 ends the transfer
        // before any of it reaches on_body.
        if (chunk.size() > kMaxFetchBodyBytes - received) return fail(too_large);
        received += chunk.size();
        on_body(chunk);
        return done();
      });
  if (!opened) return fail(opened.error());
  CurlSession& transfer = *opened.value();
  // A declared length over the limit is refused before any of the body comes;
  // the length a HEAD answer declares is that of a body it never sends.
  if (request.method != "HEAD") {
    // A chunked answer declares no length, so the count kept in the sink is still needed beside
    // this early check.
    transfer.on_final_head([&](const CurlSession& head) -> Status {
      if (head.expected_size() > kMaxFetchBodyBytes) return fail(too_large);
      return done();
    });
  }
  if (Status ran = transfer.run(); !ran) return fail(ran.error());
  // The status is passed on without being judged: a 404 is an answer here, not a failure. The body
  // stays empty because its bytes have already gone to on_body.
  return HttpResponse{
      transfer.status(), transfer.status_text(), transfer.effective_url(), transfer.headers(), {}};
}

Result<std::string> upload_over(const HttpRequest& request, const ProxyRoute& route,
                                const std::string& file_path,
                                const TransferProgressHandler& on_progress) {
  // Collects the answer whatever its status, since the text of a failure quotes it too.
  std::string body;
  auto opened = open_session(request, route, [&body](const CurlSession&, std::string_view chunk) {
    body.append(chunk);
    return done();
  });
  if (!opened) return fail(opened.error());
  CurlSession& transfer = *opened.value();

  // Opened anew for each attempt, so every route starts reading at the first byte. The deleter
  // closes the file on each way out and is not called when fopen gave null.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(file_path.c_str(), "rb"),
                                                          std::fclose);
  struct stat info {};
  // When fopen fails, fstat is not reached, so errno belongs to whichever call failed. Asking the
  // open handle rather than the path makes the size that of the very file being read.
  if (!file || fstat(fileno(file.get()), &info) != 0) return fail(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t sent = 0;
  transfer.send_body_from(
      size,
      [&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
        // A result of 0 means either the end of the file or an error, and only ferror tells them
        // apart.
        const std::size_t read = std::fread(buffer, 1, capacity, file.get());
        if (read == 0 && std::ferror(file.get())) return fail(os_error_text(errno));
        sent += read;
        // The last, empty read reports nothing, so an empty file gives no progress at all.
        if (read > 0 && on_progress) on_progress({sent, size});
        return read;
      },
      [&] {
        // Used when the body has to be sent again from its start. The count goes back together
        // with the file position, otherwise sent would climb past size; fseek also clears the
        // end-of-file mark.
        sent = 0;
        return std::fseek(file.get(), 0, SEEK_SET) == 0;
      });

  if (Status ran = transfer.run(); !ran) return fail(ran.error());
  // Judged only after run() has ended, when the error text can quote the whole body.
  if (!is_success(transfer.status())) return fail(status_error_text(transfer.status(), body));
  return body;
}

}  // namespace

Result<HttpResponse> http_fetch(const HttpRequest& request, const FetchBodySink& on_body) {
  return over_routes(routes(request),
                     [&](const ProxyRoute& route) { return fetch_over(request, route, on_body); });
}

Result<HttpResponse> http_fetch(const HttpRequest& request) {
  std::string body;
  auto response = http_fetch(request, [&body](std::string_view piece) { body.append(piece); });
  // The pieces are moved in only on success; after a failure what had arrived is dropped with the
  // local string.
  if (response) response.value().body = std::move(body);
  return response;
}

Status transfer_download(const std::string& url, const std::string& file_path,
                         const HttpHeaders& headers, const OsProxySource& os_proxies,
                         const TransferProgressHandler& on_progress) {
  std::uint64_t received = 0;
  // Stays 0, which the handler reads as unknown, until on_start gives the whole size.
  std::uint64_t total = 0;
  const BodyToFileHooks hooks{
      .on_start = [&](std::uint64_t whole_size, std::uint64_t) { total = whole_size; },
      .on_written =
          [&](std::uint64_t bytes) {
            received += bytes;
            if (on_progress) on_progress({received, total});
          }};
  const FileFetch fetched = fetch_into_file(DownloadRequest{url, file_path, headers, {}},
                                            system_proxy_config(os_proxies), hooks);
  // Unlike the download command, a transfer leaves no partial file behind.
  if (!fetched.outcome.ok() && fetched.file_created) std::remove(file_path.c_str());
  // The result of the removal is ignored, so the caller gets the download's own error. The
  // file_created check spares a file that was already at this path when the download failed before
  // creating its own.
  return fetched.outcome;
}

Result<std::string> transfer_upload(const std::string& url, const std::string& file_path,
                                    const HttpHeaders& headers, const OsProxySource& os_proxies,
                                    const TransferProgressHandler& on_progress) {
  // No body is set here, because upload_over streams it from the file; the time limit stays 0, so
  // a long upload is not cut off by one.
  const HttpRequest request{
      .method = "POST", .url = url, .headers = headers, .os_proxies = os_proxies};
  return over_routes(routes(request), [&](const ProxyRoute& route) {
    return upload_over(request, route, file_path, on_progress);
  });
}

}  // namespace installer
