/*
 * Drives the installer's named facilities and commands through a CommandDispatcher, the way a page
 * would, and compares the JSON text that comes back. Work runs on a task pool, so a test
 * dispatches an Invocation whose responder belongs to a CallRecorder, waits for the recorder to
 * hold an answer, and only then inspects it. Streamed data arrives separately through a Channel
 * and is gathered in a list shared with the workers under a mutex. A fake window records what it
 * was asked, and local servers supply the network side, including a port that stays silent. The
 * last test runs page requests and installation commands on separate lanes to show that one cannot
 * hold up the other.
 */
#include "shell/facilities/facilities.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "services/base64.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/facilities/families.hpp"
#include "support/call_recorder.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/silent_port.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

using test_support::CallRecorder;
using test_support::Settled;
using test_support::SilentPort;

// Remembers what the facilities asked of the window and answers fixed facts.
class FakeWindow : public WindowHost {
 public:
  void request_close() override { calls.push_back("request_close"); }
  void destroy() override { calls.push_back("destroy"); }
  void hide() override { calls.push_back("hide"); }
  void start_dragging() override { calls.push_back("start_dragging"); }
  void toggle_maximize() override { calls.push_back("toggle_maximize"); }
  // Fixed values that the window tests expect back word for word; changing the title or the 600 by
  // 400 size means changing those expectations too.
  WindowState state() const override {
    WindowState state;
    state.title = "Installer";
    state.inner_width = 600;
    state.inner_height = 400;
    state.visible = true;
    return state;
  }
  // Keeps the answer function instead of calling it, so a test can look at the moment when a
  // dialog is open but not yet answered. A second dialog would replace the first one's function.
  void show_dialog(const DialogRequest& request, std::function<void(Json)> answer) override {
    dialogs.push_back(request);
    pending_answer = std::move(answer);
  }
  void write_clipboard_text(const std::string& text) override { clipboard = text; }
  Status open_in_browser(const std::string& url) override {
    opened.push_back(url);
    return done();
  }
  // Only the cache directory has a path of its own; any other directory gives /home/u/other, so a
  // mix-up between the two shows in the answer.
  std::string user_directory(UserDirectory which) const override {
    return which == UserDirectory::cache ? "/home/u/.cache" : "/home/u/other";
  }
  std::string shell_version() const override { return "test shell"; }

  std::vector<std::string> calls;
  std::vector<DialogRequest> dialogs;
  std::function<void(Json)> pending_answer;
  std::string clipboard;
  std::vector<std::string> opened;
};

class FacilitiesTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so pool_ must stay declared before facilities_, which
  // takes it here. The identifier is set before registration, and AppCache paths end in it.
  FacilitiesTest() : facilities_(pool_) {
    record_.identifier = "com.example.test";
    register_facilities(facilities_, window_, record_);
  }

  // Calls one facility and waits for its answer.
  Settled call(const std::string& name, Json args = nullptr) {
    // The recorder is local to this call, so the wait below has to come before the return: the
    // responder handed out here reports to it.
    CallRecorder recorder;
    const bool known = facilities_.dispatch(
        Invocation{name, std::move(args), recorder.responder(),
                   [this](std::uint32_t id) {
                     // Whatever channel number the arguments name, its messages land in messages_,
                     // parsed from JSON. The lock is needed because a message may be sent from a
                     // worker while the test thread is running.
                     return Channel(id, [this](std::uint32_t, std::string message) {
                       std::lock_guard lock(messages_mutex_);
                       messages_.push_back(Json::parse(message));
                     });
                   },
                   AppHandle{}});
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns Settled. A name that was never registered therefore fails here and
    // then again at the wait.
    EXPECT_TRUE(known) << name;
    EXPECT_TRUE(recorder.wait_for(1)) << name;
    const auto entries = recorder.entries();
    // With no answer in time, a default Settled is returned, so the caller's own checks run on
    // empty data rather than on a missing element.
    return entries.empty() ? Settled{} : entries.front();
  }

  TaskPool pool_{2};
  FakeWindow window_;
  ApplicationRecord record_;
  CommandDispatcher facilities_;
  // Guards messages_; tests take it as well before reading the list.
  std::mutex messages_mutex_;
  std::vector<Json> messages_;
};

TEST_F(FacilitiesTest, WindowOperationsReachTheWindow) {
  for (const char* name : {"window.close", "window.destroy", "window.hide", "window.start_dragging",
                           "window.toggle_maximize"}) {
    // An operation with nothing to report still answers, with the JSON text null, so the page's
    // promise can settle.
    EXPECT_EQ(call(name).payload, "null") << name;
  }
  // Each call waits for its answer before the next is made, which is why the order of the records
  // can be checked too.
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"request_close", "destroy", "hide",
                                                     "start_dragging", "toggle_maximize"}));
  // Payloads are compared as text, so width must come before height and strings keep their JSON
  // quotes.
  EXPECT_EQ(call("window.inner_size").payload, R"({"width":600,"height":400})");
  EXPECT_EQ(call("window.title").payload, R"("Installer")");
  EXPECT_EQ(call("window.is_visible").payload, "true");
}

TEST_F(FacilitiesTest, ApplicationFactsAndPaths) {
  // The version and name are written out here, so a change to either in the application needs the
  // same change in these lines.
  EXPECT_EQ(call("app.version").payload, R"("0.1.9")");
  EXPECT_EQ(call("app.name").payload, R"("Brindle Tune Forge Installer")");
  EXPECT_EQ(call("app.identifier").payload, R"("com.example.test")");
  // AppCache is the user's cache directory with the application identifier added: /home/u/.cache
  // plus com.example.test. Plain Cache stops at the first part.
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "AppCache"}}).payload,
            R"("/home/u/.cache/com.example.test")");
  EXPECT_EQ(call("path.resolve_directory", {{"directory", "Cache"}}).payload,
            R"("/home/u/.cache")");
  auto unknown = call("path.resolve_directory", {{"directory", "Desktop"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.payload.find("unknown directory Desktop"), std::string::npos);
  EXPECT_EQ(call("path.join", {{"paths", {"/a", "b", "c.zip"}}}).payload, R"("/a/b/c.zip")");
  // One element that is not a string refuses the whole join; it is neither skipped nor turned into
  // text.
  EXPECT_FALSE(call("path.join", {{"paths", {"/a", 2}}}).ok);
  // The root has no parent, and that is answered as an error rather than as an empty path.
  EXPECT_FALSE(call("path.dirname", {{"path", "/"}}).ok);
}

TEST_F(FacilitiesTest, OnlyWebAddressesOpenInTheBrowser) {
  EXPECT_TRUE(call("opener.open_url", {{"url", "https://www.brindle.example/thankyou/"}}).ok);
  // Other schemes, an address with no host after the slashes, and a web address with a line break
  // inside it are all refused with the same message.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.example",
                              "https://", "https://a.example/\nx", "ftp://a.example/"}) {
    auto settled = call("opener.open_url", {{"url", refused}});
    EXPECT_FALSE(settled.ok) << refused;
    EXPECT_NE(settled.payload.find("only http and https addresses"), std::string::npos);
  }
  // Exactly one address reached the window, so the refusals happened before it was asked to open
  // anything.
  EXPECT_EQ(window_.opened, std::vector<std::string>{"https://www.brindle.example/thankyou/"});
}

TEST_F(FacilitiesTest, DialogIsAnsweredWhenTheUserAnswers) {
  CallRecorder recorder;
  // Dispatched directly because call() would wait for an answer that comes only once the test
  // invokes pending_answer. The channel factory is null, as a dialog streams nothing.
  ASSERT_TRUE(facilities_.dispatch(
      Invocation{"dialog.ask", Json{{"title", "T"}, {"message", "Quit?"}, {"kind", "warning"}},
                 recorder.responder(), nullptr, AppHandle{}}));
  // Read straight after dispatch with no wait, so the dialog has to be shown before dispatch
  // returns. Moving that work to the pool would make this check a race.
  ASSERT_EQ(window_.dialogs.size(), 1u);
  EXPECT_EQ(window_.dialogs[0].kind, DialogKind::ask);
  EXPECT_EQ(window_.dialogs[0].message, "Quit?");
  EXPECT_EQ(window_.dialogs[0].level, "warning");
  EXPECT_TRUE(recorder.entries().empty());
  // Plays the user's click. The answer is expected to reach the recorder within this very call,
  // since the next line does not wait either.
  window_.pending_answer(true);
  ASSERT_EQ(recorder.entries().size(), 1u);
  EXPECT_EQ(recorder.entries()[0].payload, "true");
}

TEST_F(FacilitiesTest, ClipboardTakesText) {
  EXPECT_TRUE(call("clipboard.write_text", {{"text", "copied"}}).ok);
  EXPECT_EQ(window_.clipboard, "copied");
}

TEST_F(FacilitiesTest, FetchSendsTheBodyInBase64PiecesThenAnswersStatusAndHeaders) {
  // Bytes of every value, long enough for three pieces.
  std::string body(500000, '\0');
  // Because 7 and 256 share no factor, every run of 256 bytes holds each value once: index 36
  // gives 252, and index 37 gives 259, which wraps to 3.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 256);
  test_support::LoopbackServer server([&](httplib::Server& routes) {
    routes.Post("/echo", [&](const httplib::Request& request, httplib::Response& response) {
      response.status = 201;
      // Sends the request's header and body back joined in one header, so a single check covers
      // both: yes and hi! become yeshi!.
      response.set_header("X-Seen", request.get_header_value("X-Test") + request.body);
      response.set_content(body, "application/octet-stream");
    });
  });
  // Headers are built with Json::array because a braced list of string pairs would become a JSON
  // object, and here the list-of-pairs form is wanted.
  auto settled = call("http.fetch", {{"method", "POST"},
                                     {"url", server.url("/echo")},
                                     {"headers", Json::array({Json::array({"X-Test", "yes"})})},
                                     {"body", "hi!"},
                                     {"proxy", nullptr},
                                     {"requestId", 7},
                                     {"onBody", {{"__channel", 4}}}});
  ASSERT_TRUE(settled.ok) << settled.payload;
  const Json response = Json::parse(settled.payload);
  EXPECT_EQ(response["status"], 201);
  EXPECT_EQ(response["statusText"], "Created");
  EXPECT_EQ(response["url"], server.url("/echo"));
  // The body travels only over the channel; the answer carries just its length in bytes, counted
  // before base64.
  EXPECT_FALSE(response.contains("bodyBase64"));
  EXPECT_EQ(response["bodyBytes"], body.size()) << "the bytes sent in pieces";
  bool seen = false;
  // Looks through all headers because the server adds its own and their order is not fixed.
  for (const auto& header : response["headers"])
    seen |= header[0] == "X-Seen" && header[1] == "yeshi!";
  EXPECT_TRUE(seen) << response["headers"].dump();

  std::lock_guard lock(messages_mutex_);
  // A piece of at most 262144 base64 characters holds at most 196608 bytes. Two pieces carry
  // 393216 of the 500000 bytes, so a third is needed for the remaining 106784.
  ASSERT_EQ(messages_.size(), 3u);
  std::string received;
  for (const auto& piece : messages_) {
    ASSERT_TRUE(piece.is_string());
    EXPECT_LE(piece.get<std::string>().size(), 256u * 1024);
    const auto bytes = base64_decode(piece.get<std::string>());
    ASSERT_TRUE(bytes.has_value()) << "each piece decodes on its own";
    received += *bytes;
  }
  // Compared inside EXPECT_TRUE so that a failure prints the received length and not half a
  // megabyte of binary data.
  EXPECT_TRUE(received == body) << received.size() << " bytes received";
}

TEST_F(FacilitiesTest, FetchArgumentsAreChecked) {
  // In order: a header value that is a number, a header pair with one item, a proxy given as an
  // object with all, a negative requestId, no url, no onBody, and an onBody that is a bare number.
  // Each case but the one without a url has a usable address, so the refusal must come from the
  // argument at fault.
  const Json bad[] = {
      {{"url", "http://127.0.0.1:1/"}, {"headers", {{"X", 1}}}},
      {{"url", "http://127.0.0.1:1/"}, {"headers", Json::array({Json::array({"X"})})}},
      {{"url", "http://127.0.0.1:1/"}, {"proxy", {{"all", "http://p"}}}},
      {{"url", "http://127.0.0.1:1/"}, {"requestId", -1}},
      {{"method", "GET"}},
      {{"url", "http://127.0.0.1:1/"}},
      {{"url", "http://127.0.0.1:1/"}, {"onBody", 4}},
  };
  for (const auto& args : bad) {
    auto settled = call("http.fetch", args);
    EXPECT_FALSE(settled.ok) << args.dump();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix. A
    // network error would begin differently, which shows that the check came before any
    // connection.
    EXPECT_EQ(settled.payload.rfind("invalid args `", 0), 0u) << settled.payload;
  }
}

TEST_F(FacilitiesTest, DownloadTransferReportsProgressOnItsChannel) {
  const std::string body(300000, 'z');
  test_support::LoopbackServer server([&](httplib::Server& routes) {
    routes.Get("/file", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/octet-stream");
    });
  });
  const auto folder = std::filesystem::temp_directory_path() / "facilities-transfer-test";
  std::filesystem::create_directories(folder);
  const auto target = (folder / "file.bin").string();
  auto settled = call("transfer.download", {{"url", server.url("/file")},
                                            {"filePath", target},
                                            {"headers", Json::object()},
                                            {"onProgress", {{"__channel", 3}}}});
  ASSERT_TRUE(settled.ok) << settled.payload;
  EXPECT_EQ(std::filesystem::file_size(target), body.size());
  std::lock_guard lock(messages_mutex_);
  ASSERT_FALSE(messages_.empty());
  // Only the last report is fixed, with progress and total both 300000. How many reports come
  // before it is left open, as that depends on how the data arrives.
  EXPECT_EQ(messages_.back(), (Json{{"progress", body.size()}, {"total", body.size()}}));
  std::filesystem::remove_all(folder);
}

TEST_F(FacilitiesTest, FetchWithATimeLimitGivesUpOnAServerThatNeverAnswers) {
  SilentPort silent;
  const auto settled = call("http.fetch", {{"method", "POST"},
                                           {"url", silent.url("/parse/error/")},
                                           {"body", "{}"},
                                           {"timeout", 200},
                                           {"onBody", {{"__channel", 1}}}});
  EXPECT_FALSE(settled.ok);
  // Words the page's fall-back recognises, as for any request that got no answer.
  EXPECT_EQ(settled.payload, "error sending request for url (" + silent.url("/parse/error/") + ")");

  // Zero, negative, text and fractional limits are refused. These calls also leave out onBody, so
  // the timeout has to be the argument that is reported first.
  for (const Json& refused : {Json(0), Json(-5), Json("200"), Json(1.5)}) {
    const auto bad =
        call("http.fetch", {{"url", silent.url("/parse/error/")}, {"timeout", refused}});
    EXPECT_FALSE(bad.ok) << refused;
    EXPECT_NE(bad.payload.find("invalid args `timeout`"), std::string::npos) << bad.payload;
  }
}

// A server that keeps sending, slowly enough that the body would take longer
// than the limit, yet never so slowly that the stall check ends it: only the
// overall limit the host sets when the page gives none can end the request.
TEST_F(FacilitiesTest, FetchWithNoTimeLimitEndsAtTheHostsLimitAgainstATricklingServer) {
  // At 200 ms a byte, the full body takes about 3000 ms, well past the 500 ms limit set below, so
  // a slow machine cannot let the request finish in time.
  constexpr int kTrickledBytes = 15;
  test_support::LoopbackServer server([](httplib::Server& routes) {
    routes.Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            // The offset is the number of bytes already sent, so it ends the body after the
            // fifteenth.
            if (offset >= kTrickledBytes) {
              sink.done();
              return true;
            }
            // The server's own pace: one byte every 200 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return sink.write("x", 1);
          });
    });
  });
  // A dispatcher of its own, on the fixture's pool, so that http can be registered with a short
  // limit instead of the one the fixture's registration gives it.
  CommandDispatcher fetches(pool_);
  facilities::register_http(fetches, /*time_limit_when_none_given_ms=*/500);
  CallRecorder recorder;
  ASSERT_TRUE(fetches.dispatch(
      Invocation{"http.fetch",
                 {{"url", server.url("/trickle")}, {"onBody", {{"__channel", 1}}}},
                 recorder.responder(),
                 [](std::uint32_t id) { return Channel(id, [](std::uint32_t, std::string) {}); },
                 AppHandle{}}));
  ASSERT_TRUE(recorder.wait_for(1));
  const Settled settled = recorder.entries().front();
  EXPECT_FALSE(settled.ok) << "the whole trickled body came: " << settled.payload;
  // The wording differs from that of a request that got no answer: here the response had begun,
  // and it was the reading of its body that was cut off.
  EXPECT_EQ(settled.payload,
            "error decoding response body for url (" + server.url("/trickle") + ")");
}

TEST(TaskLanesTest, StalledPageRequestsDoNotHoldTheInstallationCommands) {
  test_support::TempFolder temp("lanes_test");
  const std::string package(200000, 'p');
  test_support::LoopbackServer server([&](httplib::Server& routes) {
    routes.Get("/package.zip", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content(package, "application/zip");
    });
  });
  // An archiver that cannot read the package: the installation ends without
  // writing anything, but only once it has had a worker.
  test_support::write_program(temp.path() / "7z", "echo unreadable; exit 2\n");
  const std::string file = (temp.path() / "package.zip").string();
  const auto channels = [](std::uint32_t id) {
    return Channel(id, [](std::uint32_t, std::string) {});
  };

  // These outlive the inner block on purpose. Page requests are still unanswered when the lanes
  // wind down, and their responders need a live recorder to report to.
  CallRecorder page_calls;
  CallRecorder command_calls;
  SilentPort silent;
  {
    // Declared first in the block, so the lanes are destroyed last, after the dispatchers that use
    // them.
    TaskLanes lanes;
    FakeWindow window;
    ApplicationRecord record;
    CommandDispatcher page(lanes.page);
    register_facilities(page, window, record);
    CommandDispatcher commands(lanes.commands);
    register_commands(commands);

    // Enough stalled requests to tie up as many as 16 workers; if the commands shared those
    // workers, the first step below would time out.
    constexpr int kStalled = 16;
    for (int i = 0; i < kStalled; ++i) {
      ASSERT_TRUE(page.dispatch(Invocation{"http.fetch",
                                           {{"method", "POST"},
                                            {"url", silent.url("/parse/error/")},
                                            {"body", "{}"},
                                            {"onBody", {{"__channel", 2}}}},
                                           page_calls.responder(),
                                           channels,
                                           AppHandle{}}));
    }
    // Each waits for the one before it, as the installation's steps do.
    const AppHandle app{temp.path().string(), {}, {}, "7z"};
    // The steps share one file: the first creates it, the others read it. A digest that does not
    // match is a successful call answering false, while an unreadable package is an error that
    // ends with the archiver's exit code, 2.
    const struct {
      const char* command;
      Json args;
      bool ok;
      std::string payload;  // a prefix
    } steps[] = {
        {"download",
         {{"url", server.url("/package.zip")},
          {"filePath", file},
          {"headers", Json::object()},
          {"onProgress", {{"__channel", 1}}}},
         true,
         "null"},
        {"verify_file", {{"filepath", file}, {"sha512", "not the digest"}}, true, "false"},
        {"install_mac", {{"zipPath", file}}, false, "the package cannot be read: code: 2"},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      // The commands' console output is kept out of the test log. Each capture ends before the
      // next step starts one, as gtest allows only one at a time.
      testing::internal::CaptureStdout();
      ASSERT_TRUE(commands.dispatch(
          Invocation{steps[i].command, steps[i].args, command_calls.responder(), channels, app}));
      // The recorder is shared by all steps, so the awaited count grows: step 0 waits for one
      // answer, step 2 for three. That makes entry i the answer to step i.
      ASSERT_TRUE(command_calls.wait_for(i + 1)) << steps[i].command << " waited behind the page";
      testing::internal::GetCapturedStdout();
      const Settled answer = command_calls.entries()[i];
      EXPECT_EQ(answer.ok, steps[i].ok) << steps[i].command << ": " << answer.payload;
      // Cuts the answer to the length of the expected text, so anything the error adds after the
      // prefix is ignored.
      EXPECT_EQ(answer.payload.substr(0, steps[i].payload.size()), steps[i].payload)
          << steps[i].command;
    }
    EXPECT_EQ(page_calls.count(), 0u) << "the page's requests were still stalled meanwhile";
    silent.close();  // resets the stalled requests, so the lanes can wind down
  }
  // Leaving the block destroyed the lanes, and by then each stalled request must have been
  // answered exactly once, even if only with an error. The count is written out because kStalled
  // ends with the block; the two must change together.
  EXPECT_EQ(page_calls.count(), 16u);
}

}  // namespace
}  // namespace installer
