#pragma once
// Turns one message from the page into a native command or a shell facility
// call, and answers everything it cannot route. Each message is settled once.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "shell/bridge/command_dispatcher.hpp"

namespace installer {

// The page's calls are small: the largest on a whole installation is 428
// bytes (download), an analytics error report sent through http.fetch 1,134;
// the failure log goes through the web view's own networking. A larger
// message is refused unread, so no page can make the host parse, hold or
// walk more than this.
inline constexpr std::size_t kMaxCallBytes = 1024 * 1024;

// The refusal of a message above kMaxCallBytes.
std::string too_large_text();
// The refusal of a message that is not the JSON text of a call, or not text
// at all.
std::string malformed_call_text();

class CallRouter {
 public:
  CallRouter(const CommandDispatcher& commands, const CommandDispatcher& facilities,
             ChannelFactory channels, AppHandle app)
      : commands_(commands),
        facilities_(facilities),
        channels_(std::move(channels)),
        app_(std::move(app)) {}

  // `message` is the JSON text {"cmd": name, "args": {...}} the page posted;
  // one above kMaxCallBytes is refused before it is read.
  void route(std::string_view message, std::shared_ptr<Responder> responder) const;

 private:
  const CommandDispatcher& commands_;
  const CommandDispatcher& facilities_;
  ChannelFactory channels_;
  AppHandle app_;
};

}  // namespace installer
