#pragma once
// The two things a native call needs from the page side of the bridge: a way to
// settle the page's pending promise, and streaming channels. The platform layer
// supplies both; everything above it only sees these types.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace installer {

// What the host sends: objects keep their keys in the order they were built,
// which the page's records rely on.
using Json = nlohmann::ordered_json;
// What the page sends: only ever looked up by key, so objects are kept sorted
// and a lookup costs log n; an insertion-ordered object would make parsing a
// wide message quadratic.
using IncomingJson = nlohmann::json;

// JSON text of a value; text that is not valid UTF-8 is replaced, never thrown on.
inline std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Settles one pending page call exactly once. The first resolve/reject wins;
// a responder dropped unanswered rejects, so no page promise is left hanging.
// Safe to use from any thread: the settle function marshals to the main loop.
class Responder {
 public:
  // ok == true: payload is the JSON text of the result; false: the error text.
  using Settle = std::function<void(bool ok, std::string payload)>;

  explicit Responder(Settle settle) : settle_(std::move(settle)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const Json& result);
  void reject(std::string error);
  bool settled() const { return settled_.load(); }

 private:
  bool claim();

  Settle settle_;
  std::atomic<bool> settled_{false};
};

// A page-created channel; messages reach the page in the order they are sent.
class Channel {
 public:
  using Send = std::function<void(std::uint32_t id, std::string message_json)>;

  Channel(std::uint32_t id, Send send) : id_(id), send_(std::move(send)) {}
  std::uint32_t id() const { return id_; }
  void send(const Json& message) const { send_(id_, json_text(message)); }

 private:
  std::uint32_t id_;
  Send send_;
};

// A JSON whole number that is not negative, however the parser stored it.
inline bool is_whole_number(const IncomingJson& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// How a channel travels inside an argument object: {"__channel": <id>}.
inline constexpr const char* kChannelKey = "__channel";

}  // namespace installer
