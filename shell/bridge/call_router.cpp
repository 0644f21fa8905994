#include "shell/bridge/call_router.hpp"

#include "shell/bridge/permission_set.hpp"

namespace installer {
namespace {

// No call the page makes nests more than a few levels; the limit only has to
// keep a hostile message from exhausting the stack of whatever walks the value
// recursively later (copies, comparisons, dumps).
constexpr int kMaxNesting = 256;

struct ParsedCall {
  IncomingJson call;
  bool too_deep = false;
};

// The parser itself keeps its own stack; containers nested too deep are
// dropped as they open, so their contents are scanned but never built.
ParsedCall parse_call(std::string_view message) {
  ParsedCall parsed;
  parsed.call = IncomingJson::parse(
      message,
      [&parsed](int depth, IncomingJson::parse_event_t event, const IncomingJson&) {
        const bool opens = event == IncomingJson::parse_event_t::object_start ||
                           event == IncomingJson::parse_event_t::array_start;
        if (opens && depth >= kMaxNesting) {
          parsed.too_deep = true;
          return false;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  return parsed;
}

std::string nesting_text() {
  return "nested deeper than " + std::to_string(kMaxNesting) + " levels";
}

}  // namespace

std::string too_large_text() {
  return "malformed call: larger than " + std::to_string(kMaxCallBytes) + " bytes";
}

std::string malformed_call_text() { return "malformed call: expected JSON text of {cmd, args}"; }

void CallRouter::route(std::string_view message, std::shared_ptr<Responder> responder) const {
  if (message.size() > kMaxCallBytes) return responder->reject(too_large_text());
  ParsedCall parsed = parse_call(message);
  IncomingJson& call = parsed.call;
  if (call.is_discarded() || !call.is_object()) {
    return responder->reject(malformed_call_text());
  }
  const auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) {
    return responder->reject("malformed call: cmd must be a string");
  }
  const std::string name = cmd->get<std::string>();
  if (parsed.too_deep) {
    return responder->reject("invalid args for command `" + name + "`: " + nesting_text());
  }
  const auto given = call.find("args");
  IncomingJson args = given == call.end() ? IncomingJson() : std::move(*given);
  if (!args.is_null() && !args.is_object()) {
    return responder->reject("invalid args for command `" + name +
                             "`: the arguments must be an object");
  }

  Invocation invocation{name, std::move(args), responder, channels_, app_};
  if (commands_.has(name)) {
    commands_.dispatch(std::move(invocation));
    return;
  }
  if (!permits(name)) {
    const bool facility = name.find('.') != std::string::npos;
    return responder->reject(facility ? refused_operation_text(name)
                                      : command_not_found_text(name));
  }
  if (!facilities_.dispatch(std::move(invocation))) {
    responder->reject(command_not_found_text(name));
  }
}

}  // namespace installer
