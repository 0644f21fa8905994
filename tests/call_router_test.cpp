#include "shell/call_router.hpp"

#include <gtest/gtest.h>

#include "shell/permission_set.hpp"
#include "support/call_recorder.hpp"

namespace installer {
namespace {

using test_support::CallRecorder;

class CallRouterTest : public ::testing::Test {
 protected:
  CallRouterTest() : commands_(pool_), facilities_(pool_) {
    commands_.add("fs_exists", Runs::immediately,
                  [](const ArgumentReader& args, const AppHandle&) -> Result<Json> {
                    return Json("command saw " + args.string("path"));
                  });
    facilities_.add("window.hide", Runs::immediately,
                    [](const ArgumentReader&, const AppHandle&) -> Result<Json> {
                      return Json("hidden");
                    });
  }

  test_support::Settled route(std::string_view message) {
    CallRecorder recorder;
    CallRouter router(commands_, facilities_, [](std::uint32_t id) { return Channel(id, nullptr); },
                      AppHandle{});
    router.route(message, recorder.responder());
    EXPECT_TRUE(recorder.wait_for(1)) << message;
    const auto entries = recorder.entries();
    EXPECT_EQ(entries.size(), 1u) << message;
    return entries.empty() ? test_support::Settled{} : entries.front();
  }

  TaskPool pool_{1};
  CommandDispatcher commands_;
  CommandDispatcher facilities_;
};

TEST_F(CallRouterTest, RoutesCommandsAndPermittedFacilities) {
  auto command = route(R"({"cmd":"fs_exists","args":{"path":"/x"}})");
  EXPECT_TRUE(command.ok);
  EXPECT_EQ(command.payload, R"("command saw /x")");

  auto facility = route(R"({"cmd":"window.hide"})");
  EXPECT_TRUE(facility.ok);
  EXPECT_EQ(facility.payload, R"("hidden")");
}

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

TEST_F(CallRouterTest, MissingArgumentObjectReachesTheCommandAsMissingKey) {
  auto settled = route(R"({"cmd":"fs_exists"})");
  EXPECT_FALSE(settled.ok);
  EXPECT_NE(settled.payload.find("invalid args `path` for command `fs_exists`"), std::string::npos);
}

TEST_F(CallRouterTest, HugeArgumentIsHandled) {
  const std::string path(8 * 1024 * 1024, 'p');
  auto settled = route(R"({"cmd":"fs_exists","args":{"path":")" + path + "\"}}");
  EXPECT_TRUE(settled.ok);
  EXPECT_EQ(settled.payload.size(), path.size() + 14);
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
  for (const char* refused :
       {"window.minimize", "window.set_size", "window.show", "window.maximize",
        "window.set_title", "window.set_position", "clipboard.read_text", "shell.execute",
        "window.close ", "Window.close", "", "fs_exists", "download"}) {
    EXPECT_FALSE(permits(refused)) << refused;
  }
}

}  // namespace
}  // namespace installer
