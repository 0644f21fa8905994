#pragma once
// The one place that names every native command the page may call.

#include "shell/bridge/command_dispatcher.hpp"

namespace installer {

// Registers every native command with `dispatcher`.
void register_commands(CommandDispatcher& dispatcher);

}  // namespace installer
