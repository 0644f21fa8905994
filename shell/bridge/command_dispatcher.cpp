/*
 * Looks up a page call by its command name, runs the handler on the calling thread or on the pool,
 * and turns what comes back into the answer. The handler takes its arguments through an
 * ArgumentReader, which throws ArgumentError on a missing or mistyped value. run() catches that,
 * along with other standard exceptions, and rejects the call with its text. The table is read
 * without a lock, so add() must not run while another thread dispatches.
 */
#include "shell/bridge/command_dispatcher.hpp"

namespace installer {
namespace {

std::string type_name(const IncomingJson& value) {
  switch (value.type()) {
    case IncomingJson::value_t::null: return "null";
    case IncomingJson::value_t::boolean: return "a boolean";
    case IncomingJson::value_t::string: return "a string";
    case IncomingJson::value_t::array: return "an array";
    case IncomingJson::value_t::object: return "an object";
    case IncomingJson::value_t::binary: return "binary data";
    case IncomingJson::value_t::discarded: return "nothing";
    // Signed, unsigned and floating-point values are three separate kinds in the library; the page
    // sees one word for them.
    default: return "a number";
  }
}

std::string wrong_type(const IncomingJson& found, const std::string& expected) {
  return "invalid type: " + type_name(found) + ", expected " + expected;
}

}  // namespace

Result<Json> to_answer(const Status& outcome) {
  if (!outcome) return fail(outcome.error());
  return Json(nullptr);
}

Result<Json> to_answer(const Result<std::string>& outcome) {
  if (!outcome) return fail(outcome.error());
  return Json(outcome.value());
}

std::string command_not_found_text(const std::string& name) {
  return "command " + name + " not found";
}

ArgumentReader::ArgumentReader(std::string command, const IncomingJson& args,
                               ChannelFactory channels)
    : command_(std::move(command)), args_(args), channels_(std::move(channels)) {}

// Null args take the first return, so a call sent without arguments reads as one where every key
// is absent. The pointer leads into args_ and is good only as long as that object.
const IncomingJson* ArgumentReader::find(const std::string& key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

// Never returns, which is why the readers can go on to dereference value after a null check that
// calls it.
void ArgumentReader::reject(const std::string& key, const std::string& reason) const {
  throw ArgumentError("invalid args `" + key + "` for command `" + command_ + "`: " + reason);
}

std::string ArgumentReader::string(const std::string& key) const {
  const IncomingJson* value = find(key);
  if (value == nullptr) reject(key, "command " + command_ + " missing required key " + key);
  if (!value->is_string()) reject(key, wrong_type(*value, "a string"));
  return value->get<std::string>();
}

// A key set to null counts as absent; a present value of another type is still refused, not
// treated as missing.
std::optional<std::string> ArgumentReader::optional_string(const std::string& key) const {
  const IncomingJson* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) reject(key, wrong_type(*value, "a string or null"));
  return value->get<std::string>();
}

std::optional<bool> ArgumentReader::optional_bool(const std::string& key) const {
  const IncomingJson* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_boolean()) reject(key, wrong_type(*value, "a boolean or null"));
  return value->get<bool>();
}

std::map<std::string, std::string> ArgumentReader::string_map(const std::string& key) const {
  const IncomingJson* value = find(key);
  if (value == nullptr) reject(key, "command " + command_ + " missing required key " + key);
  if (!value->is_object()) reject(key, wrong_type(*value, "a map of strings"));
  std::map<std::string, std::string> map;
  for (const auto& [name, entry] : value->items()) {
    if (!entry.is_string())
      reject(key, "value of `" + name + "`: " + wrong_type(entry, "a string"));
    map.emplace(name, entry.get<std::string>());
  }
  return map;
}

std::vector<std::string> ArgumentReader::string_list(const std::string& key) const {
  const IncomingJson* value = find(key);
  if (value == nullptr || !value->is_array()) reject(key, "expected an array of strings");
  std::vector<std::string> list;
  for (const auto& item : *value) {
    if (!item.is_string()) reject(key, "expected an array of strings");
    list.push_back(item.get<std::string>());
  }
  return list;
}

std::vector<std::pair<std::string, std::string>> ArgumentReader::string_pairs(
    const std::string& key) const {
  const IncomingJson* value = find(key);
  std::vector<std::pair<std::string, std::string>> pairs;
  if (value == nullptr || value->is_null()) return pairs;
  if (value->is_object()) {
    for (const auto& [name, entry] : value->items()) {
      if (!entry.is_string()) reject(key, "values must be strings");
      pairs.emplace_back(name, entry.get<std::string>());
    }
    return pairs;
  }
  if (!value->is_array()) reject(key, "expected a list of [name, value] pairs");
  for (const auto& pair : *value) {
    // The size is checked before pair[0] and pair[1], because indexing a const array past its end
    // is undefined behaviour in this library. An inner array of one or three items is refused.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      reject(key, "expected a list of [name, value] pairs");
    }
    pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return pairs;
}

std::optional<std::uint64_t> ArgumentReader::optional_whole_number(const std::string& key) const {
  const IncomingJson* value = find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!is_whole_number(*value)) reject(key, "expected a whole number");
  return value->get<std::uint64_t>();
}

Channel ArgumentReader::channel(const std::string& key) const {
  const IncomingJson* value = find(key);
  if (value == nullptr) reject(key, "command " + command_ + " missing required key " + key);
  const auto id = value->is_object() ? value->find(kChannelKey) : value->end();
  // The id is read as 64 bits and bounded before it is narrowed: {"__channel": 7} gives channel 7,
  // while 4294967296 is refused instead of wrapping to 0.
  if (!value->is_object() || id == value->end() || !is_whole_number(*id) ||
      id->get<std::uint64_t>() > UINT32_MAX) {
    reject(key, "expected a channel");
  }
  return channels_(id->get<std::uint32_t>());
}

IncomingJson ArgumentReader::value(const std::string& key) const {
  const IncomingJson* found = find(key);
  return found == nullptr ? IncomingJson() : *found;
}

void ArgumentReader::invalid(const std::string& key, const std::string& reason) const {
  reject(key, reason);
}

// Adding a name again replaces the earlier command. runs must not be answered_later here, as run()
// would then call the later slot, which this leaves empty.
void CommandDispatcher::add(std::string name, Runs runs, Handler handler) {
  commands_.insert_or_assign(std::move(name), Command{runs, std::move(handler), nullptr});
}

void CommandDispatcher::add_answered_later(std::string name, LaterHandler handler) {
  commands_.insert_or_assign(std::move(name),
                             Command{Runs::answered_later, nullptr, std::move(handler)});
}

void CommandDispatcher::run(const Command& command, const Invocation& invocation) {
  ArgumentReader args(invocation.command, invocation.args, invocation.channels);
  try {
    if (command.runs == Runs::answered_later) {
      // args and app are borrowed from an invocation that is gone once dispatch returns, so the
      // handler must copy what it needs for a later turn. Only the responder is shared; if its
      // last copy is dropped unanswered, the destructor rejects the call.
      command.later(args, invocation.app, invocation.responder);
      return;
    }
    auto outcome = command.handler(args, invocation.app);
    if (outcome.ok()) {
      invocation.responder->resolve(outcome.value());
    } else {
      invocation.responder->reject(outcome.error());
    }
  } catch (const ArgumentError& error) {
    invocation.responder->reject(error.what());
  } catch (const std::exception& error) {
    // A handler that throws must not take the process down (on a pool thread an
    // escaping exception is std::terminate); its call still gets one answer.
    invocation.responder->reject(error.what());
  }
}

bool CommandDispatcher::dispatch(Invocation invocation) const {
  auto found = commands_.find(invocation.command);
  // The invocation is dropped here with its responder, so a caller that wants to give its own
  // rejection must hold another copy.
  if (found == commands_.end()) return false;
  const Command& command = found->second;
  // Both immediately and answered_later start here, on the caller's thread, and a handler of
  // either kind holds up that thread until it returns.
  if (command.runs != Runs::asynchronous_task) {
    run(command, invocation);
  } else {
    // The task owns a copy of the command: a queued call must not depend on the
    // dispatcher outliving the pool's queue, nor see a later add() of the same name.
    pool_.post([command, invocation = std::move(invocation)] { run(command, invocation); });
  }
  return true;
}

}  // namespace installer
