#pragma once
// Turns one message from the page into a native command or a shell facility
// call, and answers everything it cannot route. Each message is settled once.

#include <memory>
#include <string_view>

#include "shell/command_dispatcher.hpp"

namespace installer {

class CallRouter {
 public:
  CallRouter(const CommandDispatcher& commands, const CommandDispatcher& facilities,
             ChannelFactory channels, AppHandle app)
      : commands_(commands),
        facilities_(facilities),
        channels_(std::move(channels)),
        app_(std::move(app)) {}

  // `message` is the JSON text {"cmd": name, "args": {...}} the page posted.
  void route(std::string_view message, std::shared_ptr<Responder> responder) const;

 private:
  const CommandDispatcher& commands_;
  const CommandDispatcher& facilities_;
  ChannelFactory channels_;
  AppHandle app_;
};

}  // namespace installer
