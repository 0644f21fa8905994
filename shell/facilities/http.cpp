#include "shell/facilities/families.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "services/base64.hpp"
#include "shell/facilities/http_client.hpp"

namespace installer::facilities {

namespace {

// {all: {url, noProxy}} or nothing.
std::optional<ExplicitProxy> proxy_setting(const ArgumentReader& args) {
  const IncomingJson value = args.value("proxy");
  if (value.is_null()) return std::nullopt;
  const auto all = value.is_object() ? value.find("all") : value.end();
  if (all == value.end() || !all->is_object() || !all->contains("url") ||
      !(*all)["url"].is_string()) {
    args.invalid("proxy", "expected {all: {url, noProxy}}");
  }
  ExplicitProxy proxy{(*all)["url"].get<std::string>(), ""};
  if (all->contains("noProxy") && !(*all)["noProxy"].is_null()) {
    if (!(*all)["noProxy"].is_string()) args.invalid("proxy", "noProxy must be a string");
    proxy.no_proxy = (*all)["noProxy"].get<std::string>();
  }
  return proxy;
}

// The page's time limit for the whole request, in milliseconds;
// `when_none_given` when absent.
long time_limit(const ArgumentReader& args, long when_none_given) {
  const Json value = args.value("timeout");
  if (value.is_null()) return when_none_given;
  if (!is_whole_number(value) || value.get<std::uint64_t>() == 0 ||
      value.get<std::uint64_t>() > std::uint64_t{24} * 3600 * 1000) {
    args.invalid("timeout", "expected a number of milliseconds, at least 1 and at most a day");
  }
  return static_cast<long>(value.get<std::uint64_t>());
}

// Cancellation flags of the page's requests in flight, by the page's request id.
class InFlightRequests {
 public:
  std::shared_ptr<std::atomic<bool>> start(std::optional<std::uint64_t> id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (id) {
      std::lock_guard lock(mutex_);
      flags_[*id] = flag;
    }
    return flag;
  }
  void finish(std::optional<std::uint64_t> id) {
    if (!id) return;
    std::lock_guard lock(mutex_);
    flags_.erase(*id);
  }
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto found = flags_.find(id); found != flags_.end()) found->second->store(true);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> flags_;
};

// The body reaches the page as Base64 pieces on the call's channel, each sent
// as soon as it is whole, before the answer: neither the host nor any one
// hand-over to the page holds a whole body, which may be up to 32 MiB. Each
// piece is whole groups of three bytes, so the page decodes each on its own.
// The answer says how many bytes were sent, so that the page can tell a whole
// body from one that lost a piece on the way.
class BodyPieces {
 public:
  // 256 KiB of Base64 text a piece.
  static constexpr std::size_t kPieceBytes = 192 * 1024;

  explicit BodyPieces(Channel channel) : channel_(std::move(channel)) {}

  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t taken = std::min(bytes.size(), kPieceBytes - pending_.size());
      pending_.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      if (pending_.size() == kPieceBytes) send();
    }
  }
  void finish() {
    if (!pending_.empty()) send();
  }
  std::uint64_t bytes_sent() const { return bytes_sent_; }

 private:
  void send() {
    channel_.send(Json(base64_encode(pending_)));
    bytes_sent_ += pending_.size();
    pending_.clear();
  }

  Channel channel_;
  std::string pending_;
  std::uint64_t bytes_sent_ = 0;
};

Json response_json(const HttpResponse& response, std::uint64_t body_bytes) {
  Json headers = Json::array();
  for (const auto& [name, value] : response.headers) headers.push_back({name, value});
  return Json{{"status", response.status},
              {"statusText", response.status_text},
              {"url", response.url},
              {"headers", std::move(headers)},
              {"bodyBytes", body_bytes}};
}

}  // namespace

void register_http(CommandDispatcher& facilities, long time_limit_when_none_given_ms) {
  auto in_flight = std::make_shared<InFlightRequests>();
  facilities.add("http.fetch", Runs::asynchronous_task,
                 [in_flight, time_limit_when_none_given_ms](const ArgumentReader& args,
                                                            const AppHandle& app) -> Result<Json> {
                   HttpRequest request;
                   request.method = args.optional_string("method").value_or("GET");
                   request.url = args.string("url");
                   request.headers = args.string_pairs("headers");
                   request.body = args.optional_string("body");
                   request.proxy = proxy_setting(args);
                   request.os_proxies = app.os_proxies;
                   request.time_limit_ms = time_limit(args, time_limit_when_none_given_ms);
                   const auto id = args.optional_whole_number("requestId");
                   BodyPieces body(args.channel("onBody"));
                   request.cancelled = in_flight->start(id);
                   auto response =
                       http_fetch(request, [&body](std::string_view piece) { body.add(piece); });
                   in_flight->finish(id);
                   if (!response) return fail(response.error());
                   body.finish();
                   return response_json(response.value(), body.bytes_sent());
                 });
  facilities.add("http.fetch_cancel", Runs::immediately,
                 [in_flight](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                   const auto id = args.optional_whole_number("requestId");
                   if (!id) args.invalid("requestId", "missing required key requestId");
                   in_flight->cancel(*id);
                   return done_json();
                 });
}

}  // namespace installer::facilities
