/*
 * Feeds raw message text to a CallRouter and checks the one answer that comes back, down to the
 * exact error text. The fixture registers two commands and one facility that answer in
 * recognisable ways, so a payload shows which handler ran and what it was given. Plain names go to
 * the commands; dotted names must first pass the permission set and then be found among the
 * facilities. The last test checks that permission set by itself, without a router.
 */
#include "shell/bridge/call_router.hpp"

#include <gtest/gtest.h>

#include "shell/bridge/permission_set.hpp"
#include "support/call_recorder.hpp"

namespace installer {
namespace {

using test_support::CallRecorder;

class CallRouterTest : public ::testing::Test {
 protected:
  CallRouterTest() : commands_(pool_), facilities_(pool_) {
    // The fixed prefix shows that the command itself ran; its length also enters the sum in the
    // size limit test.
    commands_.add("fs_exists", Runs::immediately,
                  [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                    return Json("command saw " + args.string("path"));
                  });
    // Hands the value back unchanged, so a test sees just what parsing and writing JSON made of
    // it.
    commands_.add("echo", Runs::immediately,
                  [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                    return Json(args.value("value"));
                  });
    // The only facility registered, which leaves other permitted names free to test the case of a
    // granted but absent one.
    facilities_.add(
        "window.hide", Runs::immediately,
        [](const ArgumentReader&, const AppHandle&) -> Result<Json> { return Json("hidden"); });
  }

  // Builds a new router for each message over the same dispatchers. It waits for the first answer
  // and then counts them, so a message answered twice fails here as well as one never answered.
  test_support::Settled route(std::string_view message) {
    CallRecorder recorder;
    CallRouter router(
        commands_, facilities_, [](std::uint32_t id) { return Channel(id, nullptr); }, AppHandle{});
    router.route(message, recorder.responder());
    EXPECT_TRUE(recorder.wait_for(1)) << message;
    const auto entries = recorder.entries();
    EXPECT_EQ(entries.size(), 1u) << message;
    return entries.empty() ? test_support::Settled{} : entries.front();
  }

  // Declared before the dispatchers that are built on it, so it is constructed first and destroyed
  // last.
  TaskPool pool_{1};
  CommandDispatcher commands_;
  CommandDispatcher facilities_;
};

TEST_F(CallRouterTest, RoutesCommandsAndPermittedFacilities) {
  auto command = route(R"({"cmd":"fs_exists","args":{"path":"/x"}})");
  EXPECT_TRUE(command.ok);
  // Payloads are JSON text, so a string answer carries its quotes.
  EXPECT_EQ(command.payload, R"("command saw /x")");

  auto facility = route(R"({"cmd":"window.hide"})");
  EXPECT_TRUE(facility.ok);
  EXPECT_EQ(facility.payload, R"("hidden")");
}

// The cases follow the checks from the outside in: the text must be a JSON object, cmd a string,
// args an object if present, and the name known. For a dotted name permission comes before lookup,
// so "window.minimize" is not allowed, while "window.destroy" gets past that check and is not
// found.
TEST_F(CallRouterTest, EverythingUnroutableIsRejectedOnce) {
  const struct {
    const char* message;
    const char* error;
  } cases[] = {
      {"not json", "malformed call: expected JSON text of {cmd, args}"},
      {R"({"cmd":"fs_exists")", "malformed call: expected JSON text of {cmd, args}"},
      {R"(["fs_exists"])", "malformed call: expected JSON text of {cmd, args}"},
      {R"({"args":{}})", "malformed call: cmd must be a string"},
      {R"({"cmd":42})", "malformed call: cmd must be a string"},
      {R"({"cmd":"fs_exists","args":["/x"]})",
       "invalid args for command `fs_exists`: the arguments must be an object"},
      {R"({"cmd":"fs_exists","args":"/x"})",
       "invalid args for command `fs_exists`: the arguments must be an object"},
      {R"({"cmd":"Download"})", "command Download not found"},
      {R"({"cmd":"win_open_app"})", "command win_open_app not found"},
      {R"({"cmd":"window.minimize"})",
       "window.minimize not allowed: window main has no permission for it"},
      {R"({"cmd":"window.set_size","args":{"width":1}})",
       "window.set_size not allowed: window main has no permission for it"},
      {R"({"cmd":"shell.execute","args":{"program":"sh"}})",
       "shell.execute not allowed: window main has no permission for it"},
      // Granted, but this router was given no such facility.
      {R"({"cmd":"window.destroy"})", "command window.destroy not found"},
  };
  for (const auto& c : cases) {
    auto settled = route(c.message);
    EXPECT_FALSE(settled.ok) << c.message;
    EXPECT_EQ(settled.payload, c.error) << c.message;
  }
}

// Leaving args out is not an error in itself: the command sees an empty set of arguments, and the
// complaint names the key it wanted. A facility such as window.hide, which reads none, simply
// works.
TEST_F(CallRouterTest, MissingArgumentObjectReachesTheCommandAsMissingKey) {
  auto settled = route(R"({"cmd":"fs_exists"})");
  EXPECT_FALSE(settled.ok);
  EXPECT_NE(settled.payload.find("invalid args `path` for command `fs_exists`"), std::string::npos);
}

TEST_F(CallRouterTest, AMessageUpToTheLimitIsAnsweredALargerOneIsRefusedUnread) {
  const std::string call = R"({"cmd":"fs_exists","args":{"path":")";
  const std::string end = "\"}}";
  // The path fills whatever the frame leaves: 35 bytes before it and 3 after leave 1048538 of
  // 1048576.
  const std::string at_limit =
      call + std::string(kMaxCallBytes - call.size() - end.size(), 'p') + end;
  ASSERT_EQ(at_limit.size(), kMaxCallBytes);
  auto settled = route(at_limit);
  EXPECT_TRUE(settled.ok);
  // The 14 are the 12 characters of "command saw " and the two quotes of the JSON string.
  EXPECT_EQ(settled.payload.size(), kMaxCallBytes - call.size() - end.size() + 14);

  // Not JSON at all: refused for its size before anything reads it.
  for (const std::size_t size : {kMaxCallBytes + 1, std::size_t{50} * 1000 * 1000}) {
    settled = route(std::string(size, '['));
    EXPECT_FALSE(settled.ok);
    EXPECT_EQ(settled.payload, "malformed call: larger than 1048576 bytes") << size;
  }
}

// `depth` arrays, one inside the other, around `inner`.
std::string nested_arrays(int depth, const std::string& inner = "") {
  // nested_arrays(2, "7") gives "[[7]]". The parentheses matter: braces would ask for a string
  // made of the two values instead of a repeated character.
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The value is pasted in as raw JSON, so a string must bring its own quotes and a case can pass
// text that is not valid.
std::string echo_call(const std::string& value) {
  return R"({"cmd":"echo","args":{"value":)" + value + "}}";
}

// Each message must get a definite answer, whether its value or an error, without exhausting the
// stack or stopping later calls.
TEST_F(CallRouterTest, HostileMessagesAreAnsweredAndTheRouterKeepsServing) {
  // The call itself and its args object are two levels already.
  constexpr int kLimit = 256;
  // With two levels taken by the call and its args, 254 arrays reach 256 and pass, while 255 are
  // refused.
  const std::string too_deep = "invalid args for command `echo`: nested deeper than 256 levels";
  const std::string malformed = "malformed call: expected JSON text of {cmd, args}";
  std::string wide_args = "{";
  for (int i = 0; i < 60000; ++i)
    wide_args += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Comes after the 60,000 other keys and also closes the list, whose last entry ended in a comma.
  wide_args += R"("value":"found"})";
  std::string nested_objects;
  for (int i = 0; i < 100000; ++i) nested_objects += R"({"a":)";
  nested_objects += "1" + std::string(100000, '}');

  // Depth counts anywhere in the message, even under a key nobody reads, but a missing cmd is
  // reported first. Whole numbers beyond 64 bits become doubles and lose digits; what exceeds a
  // double's range, such as 1e400 or 100,000 nines, makes the whole call malformed. So do broken
  // UTF-8, as in \xc3 followed by a plain "h", and half of a surrogate pair; a full pair comes
  // back as the four bytes of one character.
  const struct {
    const char* name;
    std::string message;
    bool ok;
    std::string payload;
  } cases[] = {
      {"nesting at the limit", echo_call(nested_arrays(kLimit - 2, "7")), true,
       nested_arrays(kLimit - 2, "7")},
      {"one level beyond the limit", echo_call(nested_arrays(kLimit - 1, "7")), false, too_deep},
      {"100,000 arrays in args", echo_call(nested_arrays(100000)), false, too_deep},
      {"100,000 objects in args", echo_call(nested_objects), false, too_deep},
      {"100,000 arrays in a key nobody reads",
       R"({"cmd":"echo","ignored":)" + nested_arrays(100000) + R"(,"args":{"value":1}})", false,
       too_deep},
      {"100,000 arrays and no command", R"({"x":)" + nested_arrays(100000) + "}", false,
       "malformed call: cmd must be a string"},
      {"60,000 keys", R"({"cmd":"echo","args":)" + wide_args + "}", true, R"("found")"},
      {"the same key twice: the last one counts", R"({"cmd":"echo","args":{"value":1,"value":2}})",
       true, "2"},
      {"a whole number beyond 64 bits", echo_call("123456789012345678901234567890"), true,
       "1.2345678901234568e+29"},
      {"a number beyond double range", echo_call("1e400"), false, malformed},
      {"a number of 100,000 digits", echo_call(std::string(100000, '9')), false, malformed},
      {"invalid UTF-8 in a value", echo_call("\"a\xff\xfe\""), false, malformed},
      {"invalid UTF-8 in the command name", "{\"cmd\":\"ec\xc3ho\"}", false, malformed},
      {"a lone high surrogate", echo_call(R"("\ud800")"), false, malformed},
      {"a lone low surrogate", echo_call(R"("\udc00x")"), false, malformed},
      {"a surrogate pair", echo_call(R"("\ud83d\ude00")"), true, "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    auto settled = route(c.message);
    // Cut to 200 characters, since a wrong payload may be as long as the message.
    EXPECT_EQ(settled.ok, c.ok) << c.name << ": " << settled.payload.substr(0, 200);
    EXPECT_EQ(settled.payload, c.payload) << c.name;
  }
  // An ordinary call on the same dispatchers must still work after all of the above.
  EXPECT_EQ(route(echo_call(R"("still here")")).payload, R"("still here")");
}

TEST(PermissionSet, GrantsOnlyTheListedOperations) {
  for (const char* allowed :
       {"window.close", "window.destroy", "window.hide", "window.start_dragging",
        "window.toggle_maximize", "window.inner_size", "window.is_visible", "app.version",
        "app.name", "app.identifier", "path.resolve_directory", "path.join", "http.fetch",
        "opener.open_url", "clipboard.write_text", "dialog.ask", "dialog.save",
        "transfer.download"}) {
    EXPECT_TRUE(permits(allowed)) << allowed;
  }
  // Names match exactly: a trailing space, a capital letter or an empty name is refused. So is
  // "fs_exists", although the router runs it, because commands are not looked up in this set.
  for (const char* refused :
       {"window.minimize", "window.set_size", "window.show", "window.maximize", "window.set_title",
        "window.set_position", "clipboard.read_text", "shell.execute", "window.close ",
        "Window.close", "", "fs_exists", "download"}) {
    EXPECT_FALSE(permits(refused)) << refused;
  }
}

}  // namespace
}  // namespace installer
