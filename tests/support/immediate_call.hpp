#pragma once
// Calls one registered native command the way the page does (with no argument
// object unless one is given), for tests that check a command's registration
// and its answer.

#include <optional>
#include <string>

#include "shell/bridge/command_dispatcher.hpp"
#include "shell/bridge/command_table.hpp"
#include "support/call_recorder.hpp"

namespace installer::test_support {

// The answer of an immediate command, which arrives before dispatch returns;
// std::nullopt when the name is not registered or no answer came in time.
inline std::optional<Settled> call_immediately(const std::string& command,
                                               IncomingJson args = nullptr, AppHandle app = {}) {
  CallRecorder recorder;  // outlives the pool, which finishes its tasks when it goes
  TaskPool pool(1);
  CommandDispatcher dispatcher(pool);
  register_commands(dispatcher);
  Invocation invocation;
  invocation.command = command;
  invocation.args = std::move(args);
  invocation.responder = recorder.responder();
  invocation.app = std::move(app);
  if (!dispatcher.dispatch(std::move(invocation)) || recorder.count() != 1) return std::nullopt;
  return recorder.entries().front();
}

}  // namespace installer::test_support
