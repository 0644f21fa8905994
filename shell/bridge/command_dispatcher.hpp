#pragma once
// The table of native commands and the one handler the shell calls for every
// page invocation: exact names, arguments taken by key in table order, each
// call settled exactly once.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/os_proxy.hpp"
#include "core/result.hpp"
#include "services/release_policy.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/bridge/task_pool.hpp"

namespace installer {

// Thrown by ArgumentReader only; the dispatcher turns it into the page's rejection.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds a channel from the id the page put in the argument object.
using ChannelFactory = std::function<Channel(std::uint32_t id)>;

// Reads one invocation's argument object by key with the bridge's type rules.
class ArgumentReader {
 public:
  ArgumentReader(std::string command, const IncomingJson& args, ChannelFactory channels);

  std::string string(const std::string& key) const;
  std::optional<std::string> optional_string(const std::string& key) const;
  std::optional<bool> optional_bool(const std::string& key) const;
  std::map<std::string, std::string> string_map(const std::string& key) const;
  std::vector<std::string> string_list(const std::string& key) const;
  // Pairs in the page's order, given as [[name, value], ...] or as {name: value};
  // none when absent.
  std::vector<std::pair<std::string, std::string>> string_pairs(const std::string& key) const;
  std::optional<std::uint64_t> optional_whole_number(const std::string& key) const;
  Channel channel(const std::string& key) const;
  // Any JSON value, or null when absent; for arguments with a shape of their own.
  IncomingJson value(const std::string& key) const;
  // Rejects the call naming `key`, for checks the caller makes itself.
  [[noreturn]] void invalid(const std::string& key, const std::string& reason) const;

 private:
  const IncomingJson* find(const std::string& key) const;
  [[noreturn]] void reject(const std::string& key, const std::string& reason) const;

  std::string command_;
  const IncomingJson& args_;
  ChannelFactory channels_;
};

// What the shell supplies that is not in the page's argument object.
struct AppHandle {
  std::string executable_dir;    // the folder of the running executable
  OsProxySource os_proxies{};    // the operating system's proxy resolver; may be empty
  ReleaseTrust release_trust{};  // what a release must be; no keys: unsigned build
  std::string archiver{};        // the archiver's program name beside the executable (the record's)
};

struct Invocation {
  std::string command;
  IncomingJson args;  // an object, or null when the page sent none
  std::shared_ptr<Responder> responder;
  ChannelFactory channels;
  AppHandle app;
};

enum class Runs {
  immediately,        // to the end on the main thread, before dispatch returns
  asynchronous_task,  // on a worker of the task pool
  answered_later,     // started on the main thread; the handler settles the call itself
};

class CommandDispatcher {
 public:
  using Handler = std::function<Result<Json>(const ArgumentReader&, const AppHandle&)>;
  // For work that finishes on a later turn of the main loop, such as a dialog.
  using LaterHandler =
      std::function<void(const ArgumentReader&, const AppHandle&, std::shared_ptr<Responder>)>;

  explicit CommandDispatcher(TaskPool& pool) : pool_(pool) {}

  void add(std::string name, Runs runs, Handler handler);
  void add_answered_later(std::string name, LaterHandler handler);
  bool has(const std::string& name) const { return commands_.count(name) != 0; }

  // False when the name is not registered; the caller then rejects the call.
  bool dispatch(Invocation invocation) const;

 private:
  struct Command {
    Runs runs;
    Handler handler;
    LaterHandler later;
  };
  static void run(const Command& command, const Invocation& invocation);

  TaskPool& pool_;
  std::map<std::string, Command> commands_;
};

// A typed outcome as the page's answer: null, or the text, on success.
Result<Json> to_answer(const Status& outcome);
Result<Json> to_answer(const Result<std::string>& outcome);

// The shell's texts for calls it cannot route.
std::string command_not_found_text(const std::string& name);

}  // namespace installer
