#pragma once
// One HTTP exchange on its own libcurl handle, set up alike for everything the
// host fetches (the page's requests and transfers, the download command): only
// http and https, redirects followed, exactly the caller's headers, and the
// proxy route the caller chose; libcurl never reads the proxy environment itself.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "services/proxy_config.hpp"

namespace installer {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct SessionRequest {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};              // sent as given, in order
  std::optional<std::string> body{};  // sent whenever present, even when empty (not with HEAD)
  ProxyRoute proxy{};                 // direct unless it names a proxy
  std::shared_ptr<std::atomic<bool>> cancelled{};  // may be null
  long time_limit_ms = 0;  // for the whole exchange; 0: none, only the stall rule
};

inline bool is_success(int status) { return status >= 200 && status < 300; }

// The value of the first header called `name`, in any case; nothing when there is none.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// Ends the text of a send failure of a request whose proxy itself failed (not
// reached, or refusing the request with its own error): only then may sending
// it again without one fare differently.
inline constexpr std::string_view kThroughProxyText = " through a proxy";

// "error sending request for url (URL)": no response head arrived; with
// kThroughProxyText after it when the proxy the request went to failed it.
std::string send_error_text(const std::string& url, bool proxy_failed = false);
// Whether a failure says the request's proxy itself failed it, so another road may fare better.
template <class T>
bool proxy_failed(const Result<T>& outcome) {
  return !outcome.ok() && std::string_view(outcome.error()).ends_with(kThroughProxyText);
}

// Runs `attempt` over each route in turn, going on to the next only when the
// proxy of the one before failed; the last attempt's outcome is the answer.
template <class Attempt>
auto over_routes(const std::vector<ProxyRoute>& routes, const Attempt& attempt) {
  auto outcome = attempt(routes.front());
  for (std::size_t next = 1; next < routes.size() && proxy_failed(outcome); ++next) {
    outcome = attempt(routes[next]);
  }
  return outcome;
}

// "proxy authentication failed at PROXY (status 407) for url (URL)": the proxy
// (named without credentials) did not accept the sign-in, or none was offered.
std::string proxy_sign_in_error_text(const std::string& proxy, int status, const std::string& url);
// "request failed with status code N: BODY"
std::string status_error_text(int status, const std::string& body);

class CurlSession {
 public:
  // Receives the final response's body as it arrives, a piece per read from
  // the connection; a failure stops the exchange and becomes its error.
  using BodySink = std::function<Status(const CurlSession&, std::string_view chunk)>;
  // Fills the buffer with the next bytes of the request body; 0 at the end.
  using BodySource = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;
  // Puts the request body back to its start, for a proxy's sign-in that needs
  // it sent again; false when it cannot.
  using BodyRewind = std::function<bool()>;
  // Sees the final response's head before any of its body; a failure stops the exchange.
  using HeadHook = std::function<Status(const CurlSession&)>;
  // Runs after each turn of the transfer's loop, at least four times a second
  // while nothing arrives.
  using TurnHook = std::function<void()>;

  // Refuses, before anything reaches the network, URLs outside http and https
  // and header names or values that would not survive the trip intact.
  static Result<std::unique_ptr<CurlSession>> open(const SessionRequest& request, BodySink on_body);

  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  void send_body_from(std::uint64_t size, BodySource source, BodyRewind rewind);
  void on_final_head(HeadHook hook) { head_hook_ = std::move(hook); }
  void after_each_turn(TurnHook hook) { turn_hook_ = std::move(hook); }

  Status run();

  // Whether the final response's head has arrived.
  bool head_received() const { return head_received_; }
  // Whether the network failed the exchange: the connection could not be
  // made, or it was reset or closed before the response was whole. Not a
  // stall, a time limit, a cancellation, nor a failure of the caller's own.
  bool link_failed() const;
  int status() const { return status_; }
  const std::string& status_text() const { return status_text_; }
  const HttpHeaders& headers() const { return headers_; }
  std::string effective_url() const;
  // The body length the response declared; 0 when it declared none.
  std::uint64_t expected_size() const;

 private:
  using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

  CurlSession(const SessionRequest& request, HeaderList request_headers, BodySink on_body);

  static std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user);
  static int on_seek(void* user, curl_off_t offset, int origin);
  static int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  CURLcode perform();
  // The failure of an exchange that ended with `code` and no final response.
  std::string failure_text(CURLcode code) const;
  bool proxy_failed(CURLcode code) const;
  // The current response is a proxy's demand for a sign-in.
  bool proxy_challenge() const;
  bool sign_in_refused() const;
  bool sign_in_from_user();
  // Gives the sink what has gathered since the last piece; its failure becomes the session's.
  Status hand_on_piece();
  void begin_response(std::string_view status_line);
  bool end_of_head();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_;
  HeaderList request_headers_;
  std::string url_;
  std::string method_;
  bool through_proxy_ = false;
  std::string proxy_address_;  // without credentials; "" when the request goes direct
  bool has_body_ = false;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  BodySink sink_;
  BodySource source_;
  BodyRewind rewind_;
  HeadHook head_hook_;
  TurnHook turn_hook_;

  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  std::string status_text_;
  HttpHeaders headers_;
  bool redirecting_ = false;
  bool head_received_ = false;
  std::optional<std::string> own_error_;
  std::string piece_;  // body bytes of the current turn of libcurl's loop
};

}  // namespace installer
