/*
 * Checks that a command sent by name is answered exactly once with the right value or error text,
 * whether it runs inside dispatch or on a pool thread. The fixture registers the native commands
 * plus small test commands, builds calls whose responder writes into a recorder and whose channels
 * write into sent_, and compares what came back. State shared with pool threads is guarded by
 * mutex_, and a gate keeps workers busy where a test needs a call blocked or queued. Further tests
 * cover the responder alone, calls still queued when their dispatcher goes or their handler is
 * replaced, and very large, deeply nested or malformed input.
 */
#include "shell/bridge/command_dispatcher.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/os_error.hpp"
#include "shell/bridge/command_table.hpp"
#include "support/call_recorder.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A generous guard so a broken build fails instead of hanging; no test measures time.
constexpr auto kGuard = 30s;

using test_support::Settled;
using Recorder = test_support::CallRecorder;

// The callback shares ownership of the recorder, so an answer that arrives late from a pool thread
// still has somewhere to go after the test has let go of its own pointer.
std::shared_ptr<Responder> responder_for(const std::shared_ptr<Recorder>& recorder) {
  return std::make_shared<Responder>(
      [recorder](bool ok, std::string payload) { recorder->record(ok, std::move(payload)); });
}

struct SentMessage {
  std::uint32_t id;
  std::string json;
};

// Replaces every "$TMP" in a JSON text with the test's folder.
std::string with_folder(std::string text, const std::string& folder) {
  // The search resumes behind the inserted folder, so a folder name that itself held "$TMP" could
  // not loop forever. With folder "/tmp/x", the text {"path":"$TMP/a"} matches at 9, and the next
  // search starts at 15, on "/a".
  for (auto at = text.find("$TMP"); at != std::string::npos; at = text.find("$TMP", at)) {
    text.replace(at, 4, folder);
    at += folder.size();
  }
  return text;
}

// Spells out the full wording of an argument error, so a change to that wording in the dispatcher
// fails the tests. For key `path` and command `fs_exists` the text starts "invalid args `path` for
// command `fs_exists`: " and ends with the reason.
std::string args_error(const std::string& key, const std::string& command,
                       const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// Handlers on pool threads share this object with the test, so sent_, async_threads_, gate_ and
// blocked_started_ are used under mutex_. side_effects_ needs no lock, because only an immediate
// command changes it, on the thread that dispatches.
class CommandDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_commands(dispatcher_);
    // Commands added this way must be answered before dispatch returns, which call() relies on.
    auto plain = [this](std::string name, CommandDispatcher::Handler handler) {
      dispatcher_.add(std::move(name), Runs::immediately, std::move(handler));
    };
    // Test-only commands, one per argument type the reader offers.
    plain("test_string", [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
      return Json(args.string("text"));
    });
    plain("test_optional_string", [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
      const auto text = args.optional_string("text");
      // Absent and null both become a JSON null answer, which keeps them apart from an empty
      // string, answered as "".
      return text ? Json(*text) : Json(nullptr);
    });
    plain("test_string_map", [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
      // Starts as an object because a default Json is null, and an empty map has to be answered as
      // {}.
      Json object = Json::object();
      for (const auto& [key, value] : args.string_map("headers")) object[key] = value;
      return object;
    });
    plain("test_channel", [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
      const Channel channel = args.channel("onEvent");
      // Two messages go out before the answer, so a test can check their order. The answer is the
      // id, which shows that the number survived parsing, up to the largest one.
      channel.send(Json{{"progress", 1}});
      channel.send(Json{{"progress", 2}});
      return Json(channel.id());
    });
    plain("test_three", [this](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
      const std::string url = args.string("url");
      const auto headers = args.string_map("headers");
      const Channel channel = args.channel("onEvent");
      // Counted only after all three arguments were read. A bad argument ends the handler earlier,
      // so an unchanged count proves that the body did not run. The order of the reads above also
      // decides which of several bad arguments is reported.
      ++side_effects_;
      return Json(url + " " + std::to_string(headers.size()) + " " + std::to_string(channel.id()));
    });
    plain("test_app", [](const ArgumentReader&, const AppHandle& app) -> Result<Json> {
      return Json(app.executable_dir);
    });
    plain("test_fails", [](const ArgumentReader&, const AppHandle&) -> Result<Json> {
      // A returned failure and the exception in the next command must both reach the page as a
      // rejection carrying just their text.
      return fail("it did not work");
    });
    plain("test_throws", [](const ArgumentReader&, const AppHandle&) -> Result<Json> {
      throw std::runtime_error("handler threw");
    });
    dispatcher_.add("test_async", Runs::asynchronous_task,
                    [this](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                      std::lock_guard lock(mutex_);
                      // Recorded before the argument is read, and under the lock because the test
                      // thread reads the list later.
                      async_threads_.push_back(std::this_thread::get_id());
                      return Json("async " + args.string("text"));
                    });
    dispatcher_.add("test_async_throws", Runs::asynchronous_task,
                    [](const ArgumentReader&, const AppHandle&) -> Result<Json> {
                      throw std::runtime_error("async handler threw");
                    });
    // Blocks its pool thread until the test opens the gate.
    dispatcher_.add("test_blocking", Runs::asynchronous_task,
                    [this](const ArgumentReader&, const AppHandle&) -> Result<Json> {
                      // The gate is copied under the lock but waited on outside it. Waiting while
                      // holding mutex_ would keep the second blocked handler from starting and
                      // wait_until_blocked from ever seeing the count.
                      std::shared_future<void> gate;
                      {
                        std::lock_guard lock(mutex_);
                        gate = gate_;
                        ++blocked_started_;
                      }
                      // The count was raised under the same mutex the waiter uses, so the waiter
                      // either sees the new value or is woken by this call.
                      started_.notify_all();
                      gate.get();  // throws broken_promise if a failing test drops the gate
                      return Json("released");
                    });
  }

  // Builds a call the way the shell would. The channel callbacks capture this fixture, so a call
  // must not send after the fixture is gone; the member order below sees to that.
  Invocation invocation(const std::string& command, IncomingJson args,
                        const std::shared_ptr<Responder>& responder) {
    Invocation call;
    call.command = command;
    call.args = std::move(args);
    call.responder = responder;
    call.channels = [this](std::uint32_t id) {
      return Channel(id, [this](std::uint32_t channel_id, std::string message) {
        // Needed because a channel may be used from whatever thread runs the command.
        std::lock_guard lock(mutex_);
        sent_.push_back(SentMessage{channel_id, std::move(message)});
      });
    };
    call.app = AppHandle{"/opt/test/bin"};
    return call;
  }

  // Dispatches an immediate command and returns its single answer.
  Settled call(const std::string& command, IncomingJson args) {
    auto recorder = std::make_shared<Recorder>();
    auto responder = responder_for(recorder);
    EXPECT_TRUE(dispatcher_.dispatch(invocation(command, std::move(args), responder)));
    // Checked straight after dispatch and without waiting: an immediate command that slipped onto
    // the pool would fail here.
    EXPECT_TRUE(responder->settled()) << command << " was not answered during dispatch";
    responder.reset();  // the shell's copy goes too: no second answer may follow
    // Read only after the last responder pointer is dropped, so a second answer given on
    // destruction would be counted too.
    const auto entries = recorder->entries();
    EXPECT_EQ(entries.size(), 1u) << command << " must be settled exactly once";
    if (entries.empty()) return Settled{false, "<no answer>"};
    return entries.front();
  }

  Settled call_text(const std::string& command, const std::string& args_json) {
    return call(command, IncomingJson::parse(with_folder(args_json, folder_.string())));
  }

  // `count` is the number of blocking handlers started so far in the test, not the number blocked
  // right now. Returns false when the guard time runs out.
  bool wait_until_blocked(int count) {
    std::unique_lock lock(mutex_);
    return started_.wait_for(lock, kGuard, [&] { return blocked_started_ >= count; });
  }

  test_support::TempFolder temp_{"dispatcher_test"};
  // Refers into temp_, so temp_ has to stay declared before it.
  const fs::path& folder_ = temp_.path();

  std::mutex mutex_;
  std::condition_variable started_;
  std::vector<SentMessage> sent_;
  std::vector<std::thread::id> async_threads_;
  // Must be set before test_blocking is dispatched, because a default shared_future has nothing to
  // wait on.
  std::shared_future<void> gate_;
  int blocked_started_ = 0;
  int side_effects_ = 0;

  // Last, so they go first: the pool's workers are joined before the state above
  // that the test commands touch is destroyed.
  TaskPool pool_{2};
  // Uses pool_, so it is built after the pool and destroyed before it.
  CommandDispatcher dispatcher_{pool_};
};

// Takes a dispatcher of its own, because the fixture's also holds the test commands. Names from
// another platform must be absent and not merely fail when called.
TEST_F(CommandDispatcherTest, RegistersTheNativeCommands) {
  TaskPool pool(1);
  CommandDispatcher only_native(pool);
  register_commands(only_native);
  for (const char* name : {"fs_mkdir", "fs_exists", "fs_remove", "get_env", "verify_file",
                           "install_mac", "mac_open_app"}) {
    EXPECT_TRUE(only_native.has(name)) << name;
  }
  EXPECT_FALSE(only_native.has("win_open_app"));
}

// One row: a command, its argument object as JSON text ("$TMP" is the test's
// folder), and the exact answer: payload JSON on success or error text on failure.
struct Case {
  // Shown in the failure trace, the only way to tell which row of the loop went wrong.
  const char* label;
  const char* command;
  const char* args;
  bool ok;
  // A std::string because many rows build their error text at run time. A successful string answer
  // is JSON and keeps its quotes, so "hi" is four characters long, while an error is bare text.
  std::string expected;
};

// The rows run in order against one fixture and one folder, and the checks after the loop look at
// what they left behind. A new row that touches the disk therefore needs a folder name of its own.
TEST_F(CommandDispatcherTest, ArgumentTable) {
  ::setenv("DISPATCHER_TEST_ENV", "from the environment", 1);
  ::unsetenv("DISPATCHER_TEST_UNSET");
  // Rows at a limit come in pairs. Channel id 4294967295 is the largest 32-bit unsigned value and
  // is accepted, while 4294967296 is refused, as are negative, fractional and quoted ids. For
  // optional arguments null counts as absent, but a wrong type is still an error: "recursive":null
  // makes the folder, "recursive":1 does not.
  const std::vector<Case> cases = {
      // Each type accepted.
      {"string", "test_string", R"({"text":"hi"})", true, R"("hi")"},
      {"empty string", "test_string", R"({"text":""})", true, R"("")"},
      {"extra keys are ignored", "test_string", R"({"text":"hi","other":[1,2]})", true, R"("hi")"},
      {"optional string given", "test_optional_string", R"({"text":"x"})", true, R"("x")"},
      {"optional string null", "test_optional_string", R"({"text":null})", true, "null"},
      {"optional string absent", "test_optional_string", R"({})", true, "null"},
      {"optional string, no argument object", "test_optional_string", "null", true, "null"},
      {"string map", "test_string_map", R"({"headers":{"a":"1","b":"2"}})", true,
       R"({"a":"1","b":"2"})"},
      {"empty string map", "test_string_map", R"({"headers":{}})", true, "{}"},
      {"channel", "test_channel", R"({"onEvent":{"__channel":7}})", true, "7"},
      {"largest channel id", "test_channel", R"({"onEvent":{"__channel":4294967295}})", true,
       "4294967295"},
      {"all three", "test_three", R"({"url":"u","headers":{"k":"v"},"onEvent":{"__channel":3}})",
       true, R"("u 1 3")"},
      {"app handle", "test_app", "null", true, R"("/opt/test/bin")"},
      {"fs_mkdir", "fs_mkdir", R"({"path":"$TMP/made"})", true, "null"},
      {"fs_mkdir recursive", "fs_mkdir", R"({"path":"$TMP/r/s/t","recursive":true})", true, "null"},
      {"fs_mkdir recursive false", "fs_mkdir", R"({"path":"$TMP/f","recursive":false})", true,
       "null"},
      {"fs_mkdir recursive null", "fs_mkdir", R"({"path":"$TMP/n","recursive":null})", true,
       "null"},
      {"fs_exists yes", "fs_exists", R"({"path":"$TMP"})", true, "true"},
      {"fs_exists no", "fs_exists", R"({"path":"$TMP/none"})", true, "false"},
      {"fs_remove", "fs_remove", R"({"dir":"$TMP/missing"})", true, "null"},
      {"get_env set", "get_env", R"({"name":"DISPATCHER_TEST_ENV"})", true,
       R"("from the environment")"},
      {"get_env unset", "get_env", R"({"name":"DISPATCHER_TEST_UNSET"})", true, "null"},

      // Failures of the command itself keep their text.
      {"Status failure", "fs_mkdir", R"({"path":"$TMP/x/y/z"})", false, os_error_text(2)},
      {"handler failure", "test_fails", "{}", false, "it did not work"},
      {"handler exception", "test_throws", "{}", false, "handler threw"},

      // Missing keys and nulls for required arguments.
      {"missing string", "fs_exists", R"({})", false,
       args_error("path", "fs_exists", "command fs_exists missing required key path")},
      {"key in the wrong case", "fs_remove", R"({"Dir":"/tmp"})", false,
       args_error("dir", "fs_remove", "command fs_remove missing required key dir")},
      {"null required string", "fs_exists", R"({"path":null})", false,
       args_error("path", "fs_exists", "invalid type: null, expected a string")},
      {"missing map", "test_string_map", R"({})", false,
       args_error("headers", "test_string_map",
                  "command test_string_map missing required key headers")},
      {"null map", "test_string_map", R"({"headers":null})", false,
       args_error("headers", "test_string_map", "invalid type: null, expected a map of strings")},
      {"missing channel", "test_channel", R"({})", false,
       args_error("onEvent", "test_channel", "command test_channel missing required key onEvent")},

      // Wrong types.
      {"number for string", "fs_exists", R"({"path":5})", false,
       args_error("path", "fs_exists", "invalid type: a number, expected a string")},
      {"boolean for string", "get_env", R"({"name":true})", false,
       args_error("name", "get_env", "invalid type: a boolean, expected a string")},
      {"object for string", "fs_remove", R"({"dir":{"path":"/"}})", false,
       args_error("dir", "fs_remove", "invalid type: an object, expected a string")},
      {"array for optional string", "test_optional_string", R"({"text":["a"]})", false,
       args_error("text", "test_optional_string",
                  "invalid type: an array, expected a string or null")},
      {"string for optional bool", "fs_mkdir", R"({"path":"$TMP/yes","recursive":"yes"})", false,
       args_error("recursive", "fs_mkdir", "invalid type: a string, expected a boolean or null")},
      {"number for optional bool", "fs_mkdir", R"({"path":"$TMP/one","recursive":1})", false,
       args_error("recursive", "fs_mkdir", "invalid type: a number, expected a boolean or null")},
      {"array for map", "test_string_map", R"({"headers":[["a","1"]]})", false,
       args_error("headers", "test_string_map",
                  "invalid type: an array, expected a map of strings")},
      {"map value not a string", "test_string_map", R"({"headers":{"a":"1","b":2}})", false,
       args_error("headers", "test_string_map",
                  "value of `b`: invalid type: a number, expected a string")},
      {"map value null", "test_string_map", R"({"headers":{"a":null}})", false,
       args_error("headers", "test_string_map",
                  "value of `a`: invalid type: null, expected a string")},
      {"channel as a number", "test_channel", R"({"onEvent":7})", false,
       args_error("onEvent", "test_channel", "expected a channel")},
      {"channel without id", "test_channel", R"({"onEvent":{}})", false,
       args_error("onEvent", "test_channel", "expected a channel")},
      {"channel id a string", "test_channel", R"({"onEvent":{"__channel":"7"}})", false,
       args_error("onEvent", "test_channel", "expected a channel")},
      {"channel id negative", "test_channel", R"({"onEvent":{"__channel":-1}})", false,
       args_error("onEvent", "test_channel", "expected a channel")},
      {"channel id fractional", "test_channel", R"({"onEvent":{"__channel":1.5}})", false,
       args_error("onEvent", "test_channel", "expected a channel")},
      {"channel id too big", "test_channel", R"({"onEvent":{"__channel":4294967296}})", false,
       args_error("onEvent", "test_channel", "expected a channel")},
      {"channel null", "test_channel", R"({"onEvent":null})", false,
       args_error("onEvent", "test_channel", "expected a channel")},

      // Argument objects that are not objects.
      {"args an array", "fs_exists", R"(["$TMP"])", false,
       args_error("path", "fs_exists", "command fs_exists missing required key path")},
      {"no argument object", "fs_exists", "null", false,
       args_error("path", "fs_exists", "command fs_exists missing required key path")},
      {"args a string", "get_env", R"("HOME")", false,
       args_error("name", "get_env", "command get_env missing required key name")},

      // The first bad argument in table order wins, whatever the JSON order.
      {"two bad: path first", "fs_mkdir", R"({"recursive":"yes","path":1})", false,
       args_error("path", "fs_mkdir", "invalid type: a number, expected a string")},
      {"three bad: url first", "test_three", R"({"onEvent":1,"headers":[],"url":null})", false,
       args_error("url", "test_three", "invalid type: null, expected a string")},
      {"later two bad: headers first", "test_three", R"({"url":"u","headers":[],"onEvent":1})",
       false,
       args_error("headers", "test_three", "invalid type: an array, expected a map of strings")},
  };

  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    const Settled answer = call_text(row.command, row.args);
    EXPECT_EQ(answer.ok, row.ok);
    EXPECT_EQ(answer.payload, row.expected);
  }

  // Each accepted fs command did its work; each rejected one ran nothing.
  EXPECT_TRUE(fs::is_directory(folder_ / "made"));
  // All three levels were missing before, so the recursive flag must have created the parents as
  // well.
  EXPECT_TRUE(fs::is_directory(folder_ / "r/s/t"));
  EXPECT_TRUE(fs::is_directory(folder_ / "f"));
  EXPECT_TRUE(fs::is_directory(folder_ / "n"));
  // Without the flag, a missing parent gives error 2 and must not be created along the way.
  EXPECT_FALSE(fs::exists(folder_ / "x"));
  // In this row and the next the path was valid and only `recursive` was wrong. A folder here
  // would mean that the command acted before it had read all its arguments.
  EXPECT_FALSE(fs::exists(folder_ / "yes"));
  EXPECT_FALSE(fs::exists(folder_ / "one"));
  EXPECT_EQ(side_effects_, 1);  // only "all three" reached the handler's body
  ::unsetenv("DISPATCHER_TEST_ENV");
}

// Looks only for the words a reader needs, not whole sentences, so it states what an error must
// tell even if the exact texts in the table above are reworded.
TEST_F(CommandDispatcherTest, ReasonsNameTheProblem) {
  EXPECT_NE(call_text("fs_exists", "{}").payload.find("missing"), std::string::npos);
  EXPECT_NE(call_text("fs_exists", R"({"path":null})").payload.find("null"), std::string::npos);
  // One message has to name both sides: the type that was given and the type that was expected.
  const std::string wrong = call_text("fs_mkdir", R"({"path":"$TMP/a","recursive":"yes"})").payload;
  EXPECT_NE(wrong.find("a string"), std::string::npos) << wrong;
  EXPECT_NE(wrong.find("expected a boolean"), std::string::npos) << wrong;
  EXPECT_NE(call_text("test_channel", R"({"onEvent":1})").payload.find("channel"),
            std::string::npos);
}

TEST_F(CommandDispatcherTest, ChannelMessagesReachTheChannelInOrder) {
  const Settled answer = call_text("test_channel", R"({"onEvent":{"__channel":42}})");
  ASSERT_TRUE(answer.ok) << answer.payload;
  // The handler ran inside dispatch, so both messages are already here. The lock keeps to the rule
  // for sent_.
  std::lock_guard lock(mutex_);
  // Stops the test on a wrong count, because the lines below index the vector.
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].id, 42u);
  EXPECT_EQ(sent_[0].json, R"({"progress":1})");
  EXPECT_EQ(sent_[1].id, 42u);
  EXPECT_EQ(sent_[1].json, R"({"progress":2})");
}

// The url and the channel are fine. The number under `a` makes the headers fail, which happens
// before the channel is read and before the side effect is counted.
TEST_F(CommandDispatcherTest, RejectedChannelCallSendsNothing) {
  const Settled answer =
      call_text("test_three", R"({"url":"u","headers":{"a":1},"onEvent":{"__channel":1}})");
  EXPECT_FALSE(answer.ok);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(side_effects_, 0);
}

// Names match exactly: a different case, a trailing space, the empty string and a command of
// another platform are all unknown. dispatch then returns false and leaves the responder open, so
// the caller can still give the one answer.
TEST_F(CommandDispatcherTest, UnknownCommandsAreLeftToTheCaller) {
  for (const char* name :
       {"Download", "win_open_app", "Mac_open_app", "FS_EXISTS", "fs_exists ", ""}) {
    SCOPED_TRACE(name);
    auto recorder = std::make_shared<Recorder>();
    auto responder = responder_for(recorder);
    EXPECT_FALSE(dispatcher_.dispatch(invocation(name, Json::parse(R"({"path":"/"})"), responder)));
    EXPECT_FALSE(responder->settled());
    EXPECT_EQ(recorder->count(), 0u);
    // What the shell then does: one rejection with the not-found text.
    responder->reject(command_not_found_text(name));
    // Destroys the responder after it has answered, which must not add a second rejection to the
    // entries read next.
    responder.reset();
    const auto entries = recorder->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].ok);
    // Written out as a literal, so the text from command_not_found_text is checked and not just
    // compared with itself.
    EXPECT_EQ(entries[0].payload, "command " + std::string(name) + " not found");
  }
}

TEST_F(CommandDispatcherTest, FsMkdirRejectedForRecursiveYesCreatesNothing) {
  const Settled answer = call_text("fs_mkdir", R"({"path":"$TMP/deep/er","recursive":"yes"})");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, args_error("recursive", "fs_mkdir",
                                       "invalid type: a string, expected a boolean or null"));
  // Looks at the parent and not at "deep/er", so even a half-finished creation would be noticed.
  EXPECT_FALSE(fs::exists(folder_ / "deep"));
}

// The first answer wins and later ones are ignored without an error, whether they resolve or
// reject.
TEST(Responder, SettlesOnceWhateverIsCalled) {
  auto recorder = std::make_shared<Recorder>();
  {
    // Lives in an inner scope so that its destructor has run before the entries are read. That is
    // a fourth chance for a wrong extra answer.
    Responder responder(
        [recorder](bool ok, std::string payload) { recorder->record(ok, payload); });
    responder.resolve(Json("first"));
    responder.reject("second");
    responder.resolve(Json("third"));
  }
  const auto entries = recorder->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].ok);
  // resolve() hands over JSON text, hence the quotes around the word.
  EXPECT_EQ(entries[0].payload, R"("first")");
}

// A responder destroyed while still open rejects by itself, so a command that loses its call
// cannot leave the page waiting forever.
TEST(Responder, DroppedUnansweredRejectsOnce) {
  auto recorder = std::make_shared<Recorder>();
  {
    Responder responder(
        [recorder](bool ok, std::string payload) { recorder->record(ok, payload); });
    EXPECT_FALSE(responder.settled());
  }
  const auto entries = recorder->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].ok);
  EXPECT_EQ(entries[0].payload, "the call ended without an answer");
}

// Even threads resolve and odd ones reject. Any of the eight may win, so only the number of
// answers can be checked, not which one it was.
TEST(Responder, ConcurrentSettlesAnswerOnce) {
  auto recorder = std::make_shared<Recorder>();
  auto responder = std::make_shared<Responder>(
      [recorder](bool ok, std::string payload) { recorder->record(ok, payload); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([responder, i] {
      if (i % 2 == 0)
        responder->resolve(Json(i));
      else
        responder->reject("no " + std::to_string(i));
    });
  }
  // Joined before the count is read, so no thread can still be about to answer. The reset that
  // follows adds the destructor's chance of a second one.
  for (auto& thread : threads) thread.join();
  responder.reset();
  EXPECT_EQ(recorder->count(), 1u);
}

TEST_F(CommandDispatcherTest, AsynchronousCommandRunsOnAPoolThread) {
  auto recorder = std::make_shared<Recorder>();
  auto responder = responder_for(recorder);
  ASSERT_TRUE(
      dispatcher_.dispatch(invocation("test_async", Json::parse(R"({"text":"hi"})"), responder)));
  responder.reset();  // the task holds the call now
  // The answer comes from another thread, so it has to be waited for. The guard time turns a lost
  // answer into a failure.
  ASSERT_TRUE(recorder->wait_for(1));
  const auto entries = recorder->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].ok);
  EXPECT_EQ(entries[0].payload, R"("async hi")");
  // async_threads_ was written by a worker, so it is read under the same mutex.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(async_threads_.size(), 1u);
  EXPECT_NE(async_threads_[0], std::this_thread::get_id());
}

// dispatch returns true because the command is known. The bad argument is found when the handler
// reads it, and comes back through the responder like any other failure.
TEST_F(CommandDispatcherTest, AsynchronousArgumentErrorIsAnsweredOnce) {
  auto recorder = std::make_shared<Recorder>();
  auto responder = responder_for(recorder);
  ASSERT_TRUE(
      dispatcher_.dispatch(invocation("test_async", Json::parse(R"({"text":1})"), responder)));
  responder.reset();
  ASSERT_TRUE(recorder->wait_for(1));
  const auto entries = recorder->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].ok);
  EXPECT_EQ(entries[0].payload,
            args_error("text", "test_async", "invalid type: a number, expected a string"));
}

// An exception that leaves a thread's function ends the whole process, so a throw on a worker has
// to be turned into a rejection carrying its text.
TEST_F(CommandDispatcherTest, AsynchronousExceptionIsAnAnswerNotACrash) {
  auto recorder = std::make_shared<Recorder>();
  auto responder = responder_for(recorder);
  ASSERT_TRUE(dispatcher_.dispatch(invocation("test_async_throws", Json(nullptr), responder)));
  responder.reset();
  ASSERT_TRUE(recorder->wait_for(1));
  const auto entries = recorder->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].ok);
  EXPECT_EQ(entries[0].payload, "async handler threw");
}

TEST_F(CommandDispatcherTest, LongAsynchronousCommandDoesNotDelayImmediateOnes) {
  // Local on purpose: if an ASSERT ends the test early, destroying the promise wakes the blocked
  // handlers with an exception. Otherwise joining the pool at teardown would hang.
  std::promise<void> open_gate;
  {
    std::lock_guard lock(mutex_);
    gate_ = open_gate.get_future().share();
  }
  // Occupy every pool thread with a blocked command.
  std::vector<std::shared_ptr<Recorder>> blocked;
  // Two calls match the two workers of pool_. If the pool grows, this number and the wait below
  // must grow with it, or a worker stays free and the test proves less.
  for (int i = 0; i < 2; ++i) {
    blocked.push_back(std::make_shared<Recorder>());
    ASSERT_TRUE(dispatcher_.dispatch(
        invocation("test_blocking", Json::object(), responder_for(blocked.back()))));
  }
  // Waits until both handlers are running, because a call that is only queued does not occupy a
  // worker yet.
  ASSERT_TRUE(wait_until_blocked(2));

  // The immediate command is answered during dispatch, while both are still blocked.
  auto recorder = std::make_shared<Recorder>();
  auto responder = responder_for(recorder);
  ASSERT_TRUE(dispatcher_.dispatch(invocation(
      "fs_exists", Json::parse(with_folder(R"({"path":"$TMP"})", folder_.string())), responder)));
  // Read without waiting: with no worker free, the answer can only have been given on this thread
  // inside dispatch.
  ASSERT_EQ(recorder->count(), 1u);
  EXPECT_TRUE(recorder->entries()[0].ok);
  EXPECT_EQ(recorder->entries()[0].payload, "true");
  // Confirms that both calls were still unanswered when the immediate one had finished.
  for (const auto& waiting : blocked) EXPECT_EQ(waiting->count(), 0u);

  // One set_value releases both handlers, since each holds a copy of the same shared future.
  open_gate.set_value();
  for (const auto& waiting : blocked) {
    ASSERT_TRUE(waiting->wait_for(1));
    ASSERT_EQ(waiting->count(), 1u);
    EXPECT_EQ(waiting->entries()[0].payload, R"("released")");
  }
}

TEST(CommandDispatcherLifetime, QueuedCallOutlivesTheDispatcher) {
  auto recorder = std::make_shared<Recorder>();
  TaskPool pool(1);
  // Declared after the pool, so on an early return the promise is destroyed first. That makes the
  // gate ready and frees the worker before the pool is joined.
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  pool.post([gate] { gate.wait(); });  // the only worker is busy until the gate opens
  {
    CommandDispatcher dispatcher(pool);
    dispatcher.add("later", Runs::asynchronous_task,
                   [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                     return Json("ran with " + args.string("text"));
                   });
    // Channels and app stay at their defaults, as the handler uses neither.
    Invocation call;
    call.command = "later";
    call.args = Json::parse(R"({"text":"its arguments"})");
    // The call holds the only pointer to this responder. The queued task must keep it alive, along
    // with the arguments and the handler; were it dropped, the recorder would get a rejection
    // instead of the answer.
    call.responder = responder_for(recorder);
    ASSERT_TRUE(dispatcher.dispatch(std::move(call)));
  }  // the dispatcher is gone while its call is still queued
  // Opened only after the dispatcher's scope has ended, so the handler certainly starts without
  // it.
  open_gate.set_value();
  ASSERT_TRUE(recorder->wait_for(1));
  const auto entries = recorder->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].ok);
  EXPECT_EQ(entries[0].payload, R"("ran with its arguments")");
}

// The handler is fixed when the call is dispatched. A task that looked it up by name when it ran
// could find the replacement and answer "new".
TEST(CommandDispatcherLifetime, QueuedCallRunsTheHandlerItWasDispatchedTo) {
  auto recorder = std::make_shared<Recorder>();
  TaskPool pool(1);
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  // Keeps the single worker busy, so the first "job" cannot run before the second handler is
  // added.
  pool.post([gate] { gate.wait(); });
  CommandDispatcher dispatcher(pool);
  dispatcher.add(
      "job", Runs::asynchronous_task,
      [](const ArgumentReader&, const AppHandle&) -> Result<Json> { return Json("old"); });
  Invocation call;
  call.command = "job";
  call.args = Json::object();
  call.responder = responder_for(recorder);
  ASSERT_TRUE(dispatcher.dispatch(std::move(call)));
  // Adds a second handler under the same name while the first call is still waiting in the queue.
  dispatcher.add(
      "job", Runs::asynchronous_task,
      [](const ArgumentReader&, const AppHandle&) -> Result<Json> { return Json("new"); });
  open_gate.set_value();
  ASSERT_TRUE(recorder->wait_for(1));
  EXPECT_EQ(recorder->entries().at(0).payload, R"("old")");
}

// Big and odd input: every call still gets exactly one clear answer.

TEST_F(CommandDispatcherTest, TenMegabyteStringArgument) {
  // 10,485,760 characters, far beyond any path limit, so the file commands meet ENAMETOOLONG from
  // the system.
  const std::string huge(10 * 1024 * 1024, 'a');
  Json args = Json::object();
  args["path"] = huge;
  EXPECT_EQ(call("fs_exists", args).payload, "false");  // too long a name: not there
  // Unlike the existence check, which can simply say no, creating and removing must report why
  // they failed.
  const Settled mkdir = call("fs_mkdir", Json{{"path", huge}, {"recursive", true}});
  EXPECT_FALSE(mkdir.ok);
  EXPECT_EQ(mkdir.payload, os_error_text(ENAMETOOLONG));
  const Settled remove = call("fs_remove", Json{{"dir", huge}});
  EXPECT_FALSE(remove.ok);
  EXPECT_EQ(remove.payload, os_error_text(ENAMETOOLONG));
  // No variable has such a name, so the lookup answers null, as for any unset one.
  EXPECT_EQ(call("get_env", Json{{"name", huge}}).payload, "null");
  const Settled echoed = call("test_string", Json{{"text", huge}});
  EXPECT_TRUE(echoed.ok);
  // The two extra characters are the quotes around the JSON string.
  EXPECT_EQ(echoed.payload.size(), huge.size() + 2);
  const Settled map = call("test_string_map", Json{{"headers", {{"big", huge}}}});
  EXPECT_TRUE(map.ok);
  // The wrapping is {"big":" with 8 characters plus "} with 2, so 10 in all.
  EXPECT_EQ(map.payload.size(), huge.size() + 10);  // {"big":"…"}
}

TEST_F(CommandDispatcherTest, DeeplyNestedArguments) {
  // Deep enough that code using one stack frame per level could run out of stack, be it in
  // parsing, copying, checking or destroying the value.
  constexpr int kDepth = 100000;
  // A depth of 2 would give [[]].
  const std::string nested_array = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string nested_object;
  // Each round opens one more object, and the closing braces are added in one go. A depth of 2
  // would give {"a":{"a":1}}.
  for (int i = 0; i < kDepth; ++i) nested_object += R"({"a":)";
  nested_object += "1" + std::string(kDepth, '}');

  const Settled array_for_string =
      call("fs_exists", IncomingJson{{"path", IncomingJson::parse(nested_array)}});
  EXPECT_EQ(array_for_string.payload,
            args_error("path", "fs_exists", "invalid type: an array, expected a string"));

  // Here the nested object is the argument object itself. Its only key is `a`, so the error is the
  // plain missing key, found without going down.
  const Settled object_as_args = call("fs_exists", IncomingJson::parse(nested_object));
  EXPECT_EQ(object_as_args.payload,
            args_error("path", "fs_exists", "command fs_exists missing required key path"));

  // The map's one value is again an object, so it is refused by its type, and the message names
  // the key `a` and not the whole nested value.
  const Settled nested_map_value =
      call("test_string_map", IncomingJson{{"headers", IncomingJson::parse(nested_object)}});
  EXPECT_EQ(nested_map_value.payload,
            args_error("headers", "test_string_map",
                       "value of `a`: invalid type: an object, expected a string"));

  // An object is the right kind for a channel, but this one lacks the `__channel` key.
  const Settled nested_channel =
      call("test_channel", IncomingJson{{"onEvent", IncomingJson::parse(nested_object)}});
  EXPECT_EQ(nested_channel.payload, args_error("onEvent", "test_channel", "expected a channel"));
}

TEST_F(CommandDispatcherTest, OddStringsAreTakenAsTheyAre) {
  // Not valid UTF-8 and embedded NULs: a path that cannot exist, answered plainly.
  EXPECT_EQ(call("fs_exists", Json{{"path", std::string("\xff\xfe/nowhere")}}).payload, "false");
  // The OS would see only "/tmp": a NUL makes it no path at all.
  EXPECT_EQ(call("fs_exists", Json{{"path", std::string("/tmp\0/x", 7)}}).payload, "false");
  // The length 7 is given because building from the literal alone would stop at the NUL: 4
  // characters, the NUL, then 2 more. Cut there, the call would name /tmp itself, which is why
  // EINVAL is required and /tmp is checked afterwards.
  const Settled nul_remove = call("fs_remove", Json{{"dir", std::string("/tmp\0/x", 7)}});
  EXPECT_FALSE(nul_remove.ok);
  EXPECT_EQ(nul_remove.payload, os_error_text(EINVAL));
  EXPECT_TRUE(fs::is_directory("/tmp"));
  // An answer that is not valid UTF-8 is replaced, not thrown on.
  const Settled echoed = call("test_string", Json{{"text", std::string("a\xff"
                                                                       "b")}});
  EXPECT_TRUE(echoed.ok);
  // The byte FF becomes EF BF BD, the UTF-8 form of U+FFFD, with `a` and `b` kept around it. The
  // literals are split before `b` because it is a hex digit and would otherwise be read as part of
  // the escape.
  EXPECT_EQ(echoed.payload,
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace installer
