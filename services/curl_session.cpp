#include "services/curl_session.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <new>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace installer {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// There is no overall time limit, since installers download large files over
// slow links; a transfer that has stalled for this long is given up instead.
constexpr long kStalledBelowBytesPerSecond = 1;
constexpr long kStalledForSeconds = 60;
constexpr long kMaxRedirects = 10;
constexpr const char* kAllowedProtocols = "http,https";
// Large bodies are read from the socket in blocks this size, as curl's own
// tool does. libcurl cuts what one read brought into pieces of at most 16 KiB;
// the session puts them together again (see on_body_bytes).
constexpr long kReceiveBufferBytes = 512 * 1024;

// libcurl adds these on its own (a form content type for any body, Accept: */*,
// Expect: 100-continue for large bodies) unless the request names them; the
// server must see only the headers the caller gave.
constexpr std::array<const char*, 3> kHeadersLibcurlWouldAdd = {"Accept", "Content-Type", "Expect"};

// The longest the transfer's loop waits for the network before it turns
// again: libcurl on its own turns only once a second while nothing arrives,
// and a stall is to be seen sooner.
constexpr int kLongestTurnMs = 250;

constexpr const char* kCancelledError = "request cancelled";
constexpr int kProxySignInStatus = 407;
// Every transfer error names its URL the same way: " for url (URL)" at the end.
std::string for_url(const std::string& phrase, const std::string& url) {
  return phrase + " for url (" + url + ")";
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool in_scope(const std::string& url) {
  if (has_nul(url)) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const std::string_view name(scheme);
  const bool allowed = name == "http" || name == "https";
  curl_free(scheme);
  return allowed;
}

// A token as HTTP defines it (header names, methods); anything else could end
// the line or the head early.
bool is_token(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    const bool alphanumeric =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alphanumeric && kSymbols.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Control characters other than tab would split the header or cut it short.
bool valid_header_value(std::string_view value) {
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Control characters shown as \xNN, so an error text never carries a line break.
std::string printable(std::string_view text) {
  std::string shown;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

std::optional<std::string> header_error(const HttpHeaders& headers, const std::string& url) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) {
      return for_url("invalid header name \"" + printable(name) + "\"", url);
    }
    if (!valid_header_value(value)) {
      return for_url("invalid value of header \"" + name + "\"", url);
    }
  }
  return std::nullopt;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void append(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

HeaderList header_list(const HttpHeaders& headers) {
  HeaderList list(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    append(list, value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : kHeadersLibcurlWouldAdd) {
    bool named = false;
    for (const auto& header : headers) named = named || iequals(header.first, name);
    if (!named) append(list, std::string(name) + ":");
  }
  return list;
}

// libcurl picks HEAD for NOBODY, POST when there is a body and GET otherwise;
// any other combination is named outright. A custom method is kept across
// redirects, which is why the usual ones are left to libcurl.
void apply_method(CURL* easy, const std::string& method, bool has_body) {
  if (method == "HEAD") {
    // A HEAD answer has no body to wait for; libcurl sends none with it either.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  }
  const char* implied = method == "HEAD" ? "HEAD" : has_body ? "POST" : "GET";
  if (method != implied) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
}

// Named in failure texts: the proxy's address, never its credentials.
std::string proxy_address(const std::string& proxy_url) {
  if (proxy_url.empty()) return {};
  const auto proxy = parse_proxy_setting(proxy_url);
  return proxy ? proxy->address() : "the proxy";
}

// The sign-in a proxy URL carries is noted for the other requests to the same
// proxy (the page's, which name it without credentials, and the web view's).
std::optional<ProxyCredential> known_credential(const std::string& proxy_url) {
  const auto proxy = parse_proxy_setting(proxy_url);
  if (!proxy) return std::nullopt;
  if (auto carried = proxy->credential()) {
    ProxyCredentials::shared().remember(proxy->address(), *carried);
    return carried;
  }
  return ProxyCredentials::shared().find(proxy->address());
}

// Whatever scheme the proxy asks for, libcurl answers with it: Basic, Digest,
// NTLM, or Negotiate with the user's Kerberos ticket. Without a credential
// the empty pair lets Negotiate use the ticket.
void offer_proxy_sign_in(CURL* easy, const std::optional<ProxyCredential>& credential) {
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
  curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, credential ? credential->user.c_str() : "");
  curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, credential ? credential->password.c_str() : "");
}

// The programs the installer starts (the archiver, the launched product)
// must not hold its connections open: each socket closes on exec.
curl_socket_t open_socket_closed_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t opened = ::socket(address->family, address->socktype, address->protocol);
  if (opened != CURL_SOCKET_BAD) ::fcntl(opened, F_SETFD, FD_CLOEXEC);
  return opened;
}

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string send_error_text(const std::string& url, bool proxy_failed) {
  std::string text = for_url("error sending request", url);
  if (proxy_failed) text += kThroughProxyText;
  return text;
}

std::string proxy_sign_in_error_text(const std::string& proxy, int status, const std::string& url) {
  return for_url(
      "proxy authentication failed at " + proxy + " (status " + std::to_string(status) + ")", url);
}

std::string status_error_text(int status, const std::string& body) {
  return "request failed with status code " + std::to_string(status) + ": " + body;
}

Result<std::unique_ptr<CurlSession>> CurlSession::open(const SessionRequest& request,
                                                       BodySink on_body) {
  if (!in_scope(request.url)) {
    return fail(for_url("url not allowed (only http and https)", request.url));
  }
  // libcurl writes a custom method into the request line as it is.
  if (!is_token(request.method)) {
    return fail(for_url("invalid HTTP method \"" + printable(request.method) + "\"", request.url));
  }
  if (auto error = header_error(request.headers, request.url)) return fail(std::move(*error));
  ensure_curl_initialized();
  return std::unique_ptr<CurlSession>(
      new CurlSession(request, header_list(request.headers), std::move(on_body)));
}

CurlSession::CurlSession(const SessionRequest& request, HeaderList request_headers,
                         BodySink on_body)
    : easy_(curl_easy_init(), curl_easy_cleanup),
      request_headers_(std::move(request_headers)),
      url_(request.url),
      method_(request.method),
      through_proxy_(!request.proxy.url.empty()),
      proxy_address_(proxy_address(request.proxy.url)),
      cancelled_(request.cancelled),
      sink_(std::move(on_body)) {
  CURL* easy = easy_.get();
  if (!easy) return;
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);  // redirects included
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket_closed_on_exec);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kStalledBelowBytesPerSecond);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStalledForSeconds);
  if (request.time_limit_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.time_limit_ms);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request_headers_.get());
  // Both are always set: an unset proxy lets libcurl read http_proxy and its
  // kin, an unset bypass list lets it read no_proxy, even beside a set proxy.
  curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, request.proxy.no_proxy.c_str());
  if (through_proxy_) offer_proxy_sign_in(easy, known_credential(request.proxy.url));
  // A proxy's answer to CONNECT is not the server's response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlSession::on_header_line);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlSession::on_body_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  // libcurl calls this after every turn of its transfer loop: the end of what
  // one turn received, and the moment to look for a cancellation.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlSession::on_tick);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  if (request.body) {
    has_body_ = true;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body->data());
  }
}

void CurlSession::send_body_from(std::uint64_t size, BodySource source, BodyRewind rewind) {
  source_ = std::move(source);
  rewind_ = std::move(rewind);
  has_body_ = true;
  curl_easy_setopt(easy_.get(), CURLOPT_READFUNCTION, &CurlSession::on_read);
  curl_easy_setopt(easy_.get(), CURLOPT_READDATA, this);
  curl_easy_setopt(easy_.get(), CURLOPT_SEEKFUNCTION, &CurlSession::on_seek);
  curl_easy_setopt(easy_.get(), CURLOPT_SEEKDATA, this);
  curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
}

Status CurlSession::run() {
  if (!easy_) return fail(send_error_text(url_, through_proxy_));
  apply_method(easy_.get(), method_, has_body_);
  CURLcode code = perform();
  if (sign_in_refused() && sign_in_from_user()) code = perform();
  result_ = code;
  // The transfer's last turn ends without another tick; whatever it received
  // is handed on, even when the transfer broke off after it.
  const Status last_piece = own_error_ ? done() : hand_on_piece();
  if (code == CURLE_OK && !proxy_challenge()) return last_piece;
  if (own_error_) return fail(*own_error_);
  if (cancelled_ && cancelled_->load()) return fail(kCancelledError);
  return fail(failure_text(code));
}

std::string CurlSession::failure_text(CURLcode code) const {
  // Whether the server answered decides whose fault the failure was.
  if (head_received_) return for_url("error decoding response body", effective_url());
  if (sign_in_refused()) return proxy_sign_in_error_text(proxy_address_, kProxySignInStatus, url_);
  return send_error_text(url_, proxy_failed(code));
}

// The last answer was the proxy's challenge, to a request or to the tunnel's
// CONNECT: libcurl had no sign-in the proxy took.
bool CurlSession::sign_in_refused() const {
  if (!through_proxy_ || head_received_) return false;
  long connect_status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &connect_status);
  return proxy_challenge() || connect_status == kProxySignInStatus;
}

// Asks the user, once per proxy and run, and sets the answer for another go.
// The session starts afresh: a challenge leaves nothing for the caller.
bool CurlSession::sign_in_from_user() {
  const auto answer = ProxyCredentials::shared().ask_once(proxy_address_);
  if (!answer) return false;
  curl_easy_setopt(easy_.get(), CURLOPT_PROXYUSERNAME, answer->user.c_str());
  curl_easy_setopt(easy_.get(), CURLOPT_PROXYPASSWORD, answer->password.c_str());
  status_ = 0;
  status_text_.clear();
  headers_.clear();
  redirecting_ = false;
  return true;
}

// The proxy failed the request when it could not be reached, refused the
// connection, or answered the tunnel's CONNECT with an error of its own. A
// proxy that took the request and then waited in vain for the server has not:
// without it the server would stay just as silent.
bool CurlSession::proxy_failed(CURLcode code) const {
  if (!through_proxy_) return false;
  if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY) return true;
  long connect_status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &connect_status);
  if (connect_status != 0) return !is_success(static_cast<int>(connect_status));
  curl_off_t connected_after_us = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_CONNECT_TIME_T, &connected_after_us);
  return connected_after_us == 0;
}

bool CurlSession::link_failed() const {
  if (own_error_ || (cancelled_ && cancelled_->load())) return false;
  switch (result_) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

// What curl_easy_perform does, with a turn at least every kLongestTurnMs.
CURLcode CurlSession::perform() {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), easy_.get()) != CURLM_OK) {
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode code = CURLE_OK;
  for (int running = 1; running > 0;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) break;
    if (curl_multi_poll(multi.get(), nullptr, 0, kLongestTurnMs, nullptr) != CURLM_OK) {
      code = CURLE_RECV_ERROR;
      break;
    }
    // The hook sees every byte that has arrived.
    if (!hand_on_piece()) {
      code = CURLE_WRITE_ERROR;
      break;
    }
    if (turn_hook_) turn_hook_();
  }
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), easy_.get());
  return code;
}

std::string CurlSession::effective_url() const {
  char* url = nullptr;
  curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &url);
  return url ? url : url_;
}

std::uint64_t CurlSession::expected_size() const {
  curl_off_t length = -1;
  curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

// Called for every status line, header line and the blank line ending each
// head, of redirects and interim (1xx) responses too, and for trailers.
std::size_t CurlSession::on_header_line(char* data, std::size_t size, std::size_t count,
                                        void* user) {
  auto& self = *static_cast<CurlSession*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A piece belongs to the response whose head came before it.
    if (!self.hand_on_piece()) return 0;
    self.begin_response(line);
  } else if (line.empty()) {
    if (!self.end_of_head()) return 0;  // libcurl stops with a write error
  } else if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the previous header's value.
    if (!self.headers_.empty()) {
      std::string& value = self.headers_.back().second;
      value += ' ';
      value += trim_ascii_space(line);
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = trim_ascii_space(line.substr(0, colon));
    if (self.status_ / 100 == 3 && iequals(name, "Location")) self.redirecting_ = true;
    self.headers_.emplace_back(name, trim_ascii_space(line.substr(colon + 1)));
  }
  return length;
}

// "HTTP/1.1 404 Not Found": the code follows the version, the reason follows the code.
void CurlSession::begin_response(std::string_view status_line) {
  status_ = 0;
  status_text_.clear();
  headers_.clear();
  redirecting_ = false;
  head_received_ = false;
  const auto code_start = status_line.find(' ');
  if (code_start == std::string_view::npos) return;
  const std::string_view rest = status_line.substr(code_start + 1);
  std::from_chars(rest.data(), rest.data() + rest.size(), status_);
  const auto reason_start = rest.find(' ');
  if (reason_start != std::string_view::npos)
    status_text_ = trim_ascii_space(rest.substr(reason_start + 1));
}

bool CurlSession::proxy_challenge() const {
  return through_proxy_ && status_ == kProxySignInStatus;
}

// libcurl follows any 3xx that names a Location; what comes after it is the
// response the caller gets. The blank line after trailers ends nothing new.
bool CurlSession::end_of_head() {
  if (head_received_) return true;
  // libcurl answers a proxy's challenge with the sign-in and asks again; the
  // challenge is never the caller's response.
  head_received_ = status_ >= 200 && !redirecting_ && !proxy_challenge();
  if (!head_received_ || !head_hook_) return true;
  Status accepted = head_hook_(*this);
  if (accepted) return true;
  own_error_ = accepted.error();
  return false;
}

// The sink gets what one turn of libcurl's loop received as one piece, not
// libcurl's 16 KiB cuts of it: one piece per read, however large the read
// buffer, with nothing held back once the turn is over (see on_tick). A turn
// that reads more than once hands on a piece per receive buffer's worth.
std::size_t CurlSession::on_body_bytes(char* data, std::size_t size, std::size_t count,
                                       void* user) {
  auto& self = *static_cast<CurlSession*>(user);
  const std::size_t length = size * count;
  // A challenge's body is the proxy's, never the caller's.
  if (self.proxy_challenge()) return length;
  self.piece_.append(data, length);
  if (self.piece_.size() >= static_cast<std::size_t>(kReceiveBufferBytes) &&
      !self.hand_on_piece()) {
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

Status CurlSession::hand_on_piece() {
  if (piece_.empty()) return done();
  Status taken = sink_(*this, piece_);
  piece_.clear();
  if (!taken) own_error_ = taken.error();
  return taken;
}

std::size_t CurlSession::on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& self = *static_cast<CurlSession*>(user);
  Result<std::size_t> read = self.source_(buffer, size * count);
  if (read) return read.value();
  self.own_error_ = read.error();
  return CURL_READFUNC_ABORT;
}

// libcurl sends the body again only from its start, after a proxy's challenge.
int CurlSession::on_seek(void* user, curl_off_t offset, int origin) {
  auto& self = *static_cast<CurlSession*>(user);
  const bool to_start = offset == 0 && origin == SEEK_SET;
  return to_start && self.rewind_ && self.rewind_() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// libcurl calls this after each turn of its loop and at least once a second
// while idle, so a piece is handed on and a cancellation seen promptly.
int CurlSession::on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& self = *static_cast<CurlSession*>(user);
  if (!self.hand_on_piece()) return 1;
  return self.cancelled_ && self.cancelled_->load() ? 1 : 0;
}

}  // namespace installer
