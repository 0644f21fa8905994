/*
 * Offers each well-formed call to the native commands first, and to the facilities only if
 * permits() grants its name, so a native command needs no permission entry.
 */
#include "shell/call_router.hpp"

#include "shell/permission_set.hpp"

namespace installer {

void CallRouter::route(std::string_view message, std::shared_ptr<Responder> responder) const {
  const Json call = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (call.is_discarded() || !call.is_object()) {
    return responder->reject("malformed call: expected JSON text of {cmd, args}");
  }
  const auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) {
    return responder->reject("malformed call: cmd must be a string");
  }
  const std::string name = cmd->get<std::string>();
  // A missing "args" becomes null and passes the check below, as an explicit null does.
  const Json args = call.value("args", Json());
  if (!args.is_null() && !args.is_object()) {
    return responder->reject("invalid args for command `" + name +
                             "`: the arguments must be an object");
  }

  Invocation invocation{name, args, responder, channels_, app_};
  if (commands_.dispatch(invocation)) return;
  if (!permits(name)) {
    // A dot marks a facility name: an ungranted "window.minimize" is refused as not allowed, while
    // an unknown "fs_copy" is reported as not found.
    const bool facility = name.find('.') != std::string::npos;
    return responder->reject(facility ? refused_operation_text(name)
                                      : command_not_found_text(name));
  }
  if (!facilities_.dispatch(std::move(invocation))) {
    responder->reject(command_not_found_text(name));
  }
}

}  // namespace installer
