#include "shell/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <new>
#include <string_view>

#include "services/os_error.hpp"

namespace installer {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// There is no overall time limit, since installers download large files over
// slow links; a transfer that has stalled for this long is given up instead.
constexpr long kStalledBelowBytesPerSecond = 1;
constexpr long kStalledForSeconds = 60;
constexpr long kMaxRedirects = 10;
constexpr const char* kAllowedProtocols = "http,https";

// libcurl adds these on its own (a form content type for any body, Accept: */*,
// Expect: 100-continue for large bodies) unless the request names them; the
// server must see only the headers the page gave.
constexpr std::array<const char*, 3> kHeadersLibcurlWouldAdd = {"Accept", "Content-Type", "Expect"};

constexpr const char* kCancelledError = "request cancelled";
constexpr const char* kBodyError = "error decoding response body";

std::string send_error(const std::string& url) {
  return "error sending request for url (" + url + ")";
}

std::string status_error(int status, const std::string& body) {
  return "request failed with status code " + std::to_string(status) + ": " + body;
}

bool is_success(int status) { return status >= 200 && status < 300; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool in_scope(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const std::string_view name(scheme);
  const bool allowed = name == "http" || name == "https";
  curl_free(scheme);
  return allowed;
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

// Without an explicit proxy, libcurl's reading of the proxy environment
// variables applies.
void apply_proxy(CURL* easy, const HttpRequest& request) {
  if (!request.proxy) return;
  curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy->url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, request.proxy->no_proxy.c_str());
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

// One request on its own easy handle, from setup to the response's parts.
class Transfer {
 public:
  // Receives the final response's body as it arrives; a failure stops the
  // transfer and becomes its error.
  using BodySink = std::function<Status(const Transfer&, std::string_view chunk)>;
  // Fills the buffer with the next bytes of the request body; 0 at the end.
  using BodySource = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;

  // Refuses URLs outside http and https before anything reaches the network.
  static Result<std::unique_ptr<Transfer>> open(const HttpRequest& request, BodySink on_body) {
    if (!in_scope(request.url)) return fail("url not allowed on the configured scope: " + request.url);
    ensure_curl_initialized();
    return std::unique_ptr<Transfer>(new Transfer(request, std::move(on_body)));
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void send_body_from(std::uint64_t size, BodySource source) {
    source_ = std::move(source);
    has_body_ = true;
    curl_easy_setopt(easy_.get(), CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(easy_.get(), CURLOPT_READDATA, this);
    curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  }

  Status run() {
    if (!easy_) return fail(send_error(url_));
    apply_method(easy_.get(), method_, has_body_);
    const CURLcode code = curl_easy_perform(easy_.get());
    if (code == CURLE_OK) return done();
    if (own_error_) return fail(*own_error_);
    if (cancelled_ && cancelled_->load()) return fail(kCancelledError);
    // Whether the server answered decides whose fault the failure was.
    return fail(head_received_ ? kBodyError : send_error(url_));
  }

  int status() const { return status_; }
  const std::string& status_text() const { return status_text_; }
  const HttpHeaders& headers() const { return headers_; }

  std::string effective_url() const {
    char* url = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &url);
    return url ? url : url_;
  }

  // The announced body length; 0 when the response does not say.
  std::uint64_t expected_size() const {
    curl_off_t length = -1;
    curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length > 0 ? static_cast<std::uint64_t>(length) : 0;
  }

 private:
  Transfer(const HttpRequest& request, BodySink on_body)
      : easy_(curl_easy_init(), curl_easy_cleanup),
        request_headers_(header_list(request.headers)),
        url_(request.url),
        method_(request.method),
        cancelled_(request.cancelled),
        sink_(std::move(on_body)) {
    CURL* easy = easy_.get();
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);  // redirects included
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kStalledBelowBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStalledForSeconds);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request_headers_.get());
    // A proxy's answer to CONNECT is not the server's response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body_bytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_tick);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    if (request.body) {
      has_body_ = true;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body->data());
    }
    apply_proxy(easy, request);
  }

  // Called for every status line, header line and the blank line ending each
  // head, of redirects and interim (1xx) responses too.
  static std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
      self.begin_response(line);
    } else if (line.empty()) {
      // libcurl follows any 3xx that names a Location; what comes after it is
      // the response the page gets.
      self.head_received_ = self.status_ >= 200 && !self.redirecting_;
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!self.headers_.empty()) self.headers_.back().second += " " + std::string(trim(line));
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = trim(line.substr(0, colon));
      if (self.status_ / 100 == 3 && iequals(name, "Location")) self.redirecting_ = true;
      self.headers_.emplace_back(name, trim(line.substr(colon + 1)));
    }
    return length;
  }

  // "HTTP/1.1 404 Not Found": the code follows the version, the reason follows the code.
  void begin_response(std::string_view status_line) {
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
    if (reason_start != std::string_view::npos) status_text_ = trim(rest.substr(reason_start + 1));
  }

  static std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    Status taken = self.sink_(self, std::string_view(data, length));
    if (taken) return length;
    self.own_error_ = taken.error();
    return CURL_WRITEFUNC_ERROR;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    Result<std::size_t> read = self.source_(buffer, size * count);
    if (read) return read.value();
    self.own_error_ = read.error();
    return CURL_READFUNC_ABORT;
  }

  // libcurl calls this often, idle or not, so a cancellation is seen promptly.
  static int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& self = *static_cast<Transfer*>(user);
    return self.cancelled_ && self.cancelled_->load() ? 1 : 0;
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_;
  HeaderList request_headers_;
  std::string url_;
  std::string method_;
  bool has_body_ = false;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  BodySink sink_;
  BodySource source_;

  int status_ = 0;
  std::string status_text_;
  HttpHeaders headers_;
  bool redirecting_ = false;
  bool head_received_ = false;
  std::optional<std::string> own_error_;
};

// The downloaded file: created at the first byte of a successful answer and
// removed again unless the download completes, so no partial file is left.
class DownloadFile {
 public:
  explicit DownloadFile(std::string path) : path_(std::move(path)) {}
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  ~DownloadFile() {
    if (file_) std::fclose(file_);
    if (created_ && !kept_) std::remove(path_.c_str());
  }

  Status write(std::string_view bytes) {
    if (Status opened = open(); !opened) return opened;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return fail(os_error_text(errno));
    return done();
  }

  // An empty body still yields an (empty) file.
  Status keep() {
    if (Status opened = open(); !opened) return opened;
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) return fail(os_error_text(errno));
    kept_ = true;
    return done();
  }

 private:
  Status open() {
    if (file_) return done();
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) return fail(os_error_text(errno));
    created_ = true;
    return done();
  }

  std::string path_;
  std::FILE* file_ = nullptr;
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace

Result<HttpResponse> http_fetch(const HttpRequest& request) {
  std::string body;
  auto opened = Transfer::open(request, [&body](const Transfer&, std::string_view chunk) {
    body.append(chunk);
    return done();
  });
  if (!opened) return fail(opened.error());
  Transfer& transfer = *opened.value();
  if (Status ran = transfer.run(); !ran) return fail(ran.error());
  return HttpResponse{transfer.status(), transfer.status_text(), transfer.effective_url(),
                      transfer.headers(), std::move(body)};
}

Status transfer_download(const std::string& url, const std::string& file_path,
                         const HttpHeaders& headers, const TransferProgressHandler& on_progress) {
  DownloadFile file(file_path);
  std::string error_body;
  std::uint64_t received = 0;
  auto opened = Transfer::open(
      HttpRequest{.method = "GET", .url = url, .headers = headers},
      [&](const Transfer& transfer, std::string_view chunk) -> Status {
        if (!is_success(transfer.status())) {
          error_body.append(chunk);
          return done();
        }
        if (Status written = file.write(chunk); !written) return written;
        received += chunk.size();
        if (on_progress) on_progress({received, transfer.expected_size()});
        return done();
      });
  if (!opened) return fail(opened.error());
  Transfer& transfer = *opened.value();
  if (Status ran = transfer.run(); !ran) return ran;
  if (!is_success(transfer.status())) return fail(status_error(transfer.status(), error_body));
  return file.keep();
}

Result<std::string> transfer_upload(const std::string& url, const std::string& file_path,
                                    const HttpHeaders& headers,
                                    const TransferProgressHandler& on_progress) {
  std::string body;
  auto opened = Transfer::open(HttpRequest{.method = "POST", .url = url, .headers = headers},
                               [&body](const Transfer&, std::string_view chunk) {
                                 body.append(chunk);
                                 return done();
                               });
  if (!opened) return fail(opened.error());
  Transfer& transfer = *opened.value();

  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(file_path.c_str(), "rb"),
                                                          std::fclose);
  struct stat info {};
  if (!file || fstat(fileno(file.get()), &info) != 0) return fail(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t sent = 0;
  transfer.send_body_from(size, [&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    const std::size_t read = std::fread(buffer, 1, capacity, file.get());
    if (read == 0 && std::ferror(file.get())) return fail(os_error_text(errno));
    sent += read;
    if (read > 0 && on_progress) on_progress({sent, size});
    return read;
  });

  if (Status ran = transfer.run(); !ran) return fail(ran.error());
  if (!is_success(transfer.status())) return fail(status_error(transfer.status(), body));
  return body;
}

}  // namespace installer
