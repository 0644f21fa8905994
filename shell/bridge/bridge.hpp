#pragma once
// The two things a native call needs from the page side of the bridge: a way to
// settle the page's pending promise, and streaming channels. The platform layer
// supplies both; everything above it only sees these types.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace installer {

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

// How a channel travels inside an argument object: {"__channel": <id>}.
inline constexpr const char* kChannelKey = "__channel";

}  // namespace installer
