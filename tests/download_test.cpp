/*
 * Drives downloads against HTTP servers on loopback and checks the bytes left on disk, the
 * progress messages, the exact error texts and the SHA-512 digests noted for finished files. Many
 * cases go through the dispatcher, with JSON arguments in and an answer and channel messages out;
 * those that look at noted digests or replace the clock or the pause call the service directly.
 * Server handlers run on threads of their own, so the logs, flags and counters they share with a
 * test sit behind a mutex or an atomic. The resuming cases script where a body breaks off and how
 * the next request is answered. The budget and meter tests step a clock by hand, so their
 * arithmetic is exact and needs no waiting.
 */
#include "services/download.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "services/written_digests.hpp"
#include "shell/bridge/command_dispatcher.hpp"
#include "shell/bridge/command_table.hpp"
#include "support/call_recorder.hpp"
#include "support/env_override.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::EnvOverride;
using test_support::LoopbackServer;

// Goes into the arguments under `onProgress` and is compared again for each message in run(), so
// progress sent on a different channel fails the test.
constexpr std::uint32_t kChannelId = 42;
// A download that continues does so at once: the pauses are the budget's to test.
const DownloadTime kNoPause{.pause = [](std::chrono::milliseconds) {}};

// Byte i is (i * 31 + i / 7) % 256, the same on every run. The i / 7 term stretches the repeat
// from 256 to 896 bytes, so a piece that is lost, doubled or misplaced shows in a comparison
// unless it is shifted by a multiple of 896.
std::string sample_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 7) % 256);
  return bytes;
}

// A file that cannot be opened reads as an empty string, so comparing with "" does not tell a
// missing file from an empty one; tests that care also ask fs::exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The raw SHA-512 digest of `bytes`, as the download notes it.
std::string sha512_of(const std::string& bytes) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The length is given because the 64 raw bytes may contain zeros, at which a plain char pointer
  // would end the string.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

void write(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary: it truncates the file and is closed at the end of this statement,
  // so the bytes are there for a reader as soon as the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A loopback port that nothing listens on any more.
int closed_port() {
  LoopbackServer gone([](httplib::Server&) {});
  return gone.port();
}

// The error of a request that got no response at all: a refused connection, a server that is gone,
// or a request head too large to send. The proxy cases append " through a proxy" to it.
std::string send_error(const std::string& url) {
  return "error sending request for url (" + url + ")";
}

std::string args_error(const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `download`: " + reason;
}

// The checks every download's progress messages must pass, whatever the
// layer's chunk sizes: the page's key order, a running total that grows by
// each chunk, one declared total, and a rate in steps of 1024.
void expect_consistent(const std::vector<Json>& messages, std::uint64_t size,
                       std::uint64_t declared_total) {
  std::uint64_t running = 0;
  // Starting from 0 means that a first message with no bytes must bring a rate other than 0, since
  // otherwise it would tell the page nothing new.
  Json previous_rate = 0;
  for (const auto& message : messages) {
    std::vector<std::string> keys;
    for (const auto& item : message.items()) keys.push_back(item.key());
    // The whole list is compared, so an extra member fails too. Messages that announce a
    // continuation carry one more key and are checked by follow() instead. A failed ASSERT leaves
    // just this helper; the calling test goes on.
    ASSERT_EQ(keys,
              (std::vector<std::string>{"progress", "progressTotal", "total", "transferSpeed"}));
    // A message without bytes only tells of a rate that a stall changed.
    if (message["progress"].get<std::uint64_t>() == 0) {
      EXPECT_NE(message["transferSpeed"], previous_rate);
    }
    // Updated after the comparison above; the other way round each message without bytes would be
    // compared with its own rate.
    previous_rate = message["transferSpeed"];
    running += message["progress"].get<std::uint64_t>();
    EXPECT_EQ(message["progressTotal"].get<std::uint64_t>(), running);
    EXPECT_EQ(message["total"].get<std::uint64_t>(), declared_total);
    // A rate is whole bytes per millisecond times 1024, so it has no remainder: 34 bytes per
    // millisecond is reported as 34816.
    EXPECT_EQ(message["transferSpeed"].get<std::uint64_t>() % 1024, 0u);
  }
  EXPECT_EQ(running, size);
}

// Runs `download` as the page does, through the dispatcher and a channel, with
// the proxy variables of the machine unset.
class DownloadCommand : public ::testing::Test {
 protected:
  struct Outcome {
    bool ok = false;
    std::string payload;  // "null", or the error text
    std::vector<Json> messages;
  };

  // Lays `more` over a complete set of valid arguments, so a case names only what it changes. A
  // discarded value removes the key, which differs from null: null stays in the arguments as a
  // JSON null.
  Json args(const std::string& url, const fs::path& file, Json more = Json::object()) const {
    Json all = {{"id", 7},
                {"url", url},
                {"filePath", file.string()},
                {"headers", Json::object()},
                {"onProgress", {{kChannelKey, kChannelId}}}};
    for (const auto& [key, value] : more.items()) {
      if (value.is_discarded()) {
        all.erase(key);
      } else {
        all[key] = value;
      }
    }
    return all;
  }

  // Dispatches one call and waits for its answer. Every call must be settled
  // exactly once, after all of its messages.
  Outcome run(const Json& arguments, OsProxySource os_settings = nullptr) {
    // Answers and messages share one list in the order they arrive. That order is what lets the
    // loop at the end notice a message that came after the answer.
    struct Event {
      bool answer;
      bool ok;
      std::string text;
    };
    std::mutex mutex;
    std::vector<Event> events;
    // Declared outside the block, like `mutex` and `events`, because the callbacks hold references
    // to all three and may run on the pool's thread until the pool is destroyed at the end of the
    // block.
    test_support::CallRecorder recorder;
    {
      TaskPool pool(1);
      CommandDispatcher dispatcher(pool);
      register_commands(dispatcher);
      auto responder = std::make_shared<Responder>([&](bool ok, std::string payload) {
        {
          std::lock_guard lock(mutex);
          events.push_back(Event{true, ok, payload});
        }
        // Moved only now that the event above has its copy; in the reverse order the event would
        // record a moved-from string. Recording comes last because it wakes wait_for(), after
        // which the event must already be in the list.
        recorder.record(ok, std::move(payload));
      });
      ChannelFactory channels = [&](std::uint32_t id) {
        return Channel(id, [&](std::uint32_t channel, std::string message) {
          EXPECT_EQ(channel, kChannelId);
          {
            std::lock_guard lock(mutex);
            events.push_back(Event{false, true, std::move(message)});
          }
          // Called after the lock is released, because a hook may block: the pacing test waits
          // here until its server has sent more, and must not hold up other users of the list
          // meanwhile.
          if (on_message_) on_message_();
        });
      };
      EXPECT_TRUE(dispatcher.dispatch(Invocation{"download", arguments, std::move(responder),
                                                 channels, AppHandle{"", std::move(os_settings)}}));
      EXPECT_TRUE(recorder.wait_for(1)) << "download was not answered";
    }  // the pool has finished: nothing can arrive any more

    Outcome outcome;
    int answers = 0;
    for (const auto& event : events) {
      if (event.answer) {
        ++answers;
        outcome.ok = event.ok;
        outcome.payload = event.text;
      } else {
        // `answers` is still 0 for each message that came in time; the first one after the answer
        // finds 1 and fails.
        EXPECT_EQ(answers, 0) << "a progress message after the answer";
        outcome.messages.push_back(Json::parse(event.text));
      }
    }
    EXPECT_EQ(answers, 1) << "a call is settled exactly once";
    return outcome;
  }

  // Calls the service itself, so that the digests it notes can be looked at.
  static Outcome run_noting(const DownloadRequest& request, WrittenDigests& written,
                            const DownloadTime& time = {}) {
    // The call blocks until the download is over and its Status is turned into the same Outcome
    // that run() gives, with "null" standing for success, so both paths can be checked alike.
    Outcome outcome;
    const Status downloaded = download(
        request, ProxyConfig(),
        [&](const ProgressMessage& m) { outcome.messages.push_back(progress_json(m)); }, written,
        time);
    outcome.ok = downloaded.ok();
    outcome.payload = downloaded.ok() ? "null" : downloaded.error();
    return outcome;
  }

  static std::optional<std::string> noted_for(const WrittenDigests& written, const fs::path& file) {
    // The digest is looked up by what stat says of the file now, not by its path. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value; if stat fails,
    // `info` stays zeroed.
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return written.of(FileIdentity::of(info));
  }

  // A nullopt unsets the variable for the life of the fixture. REQUEST_METHOD is cleared along
  // with the proxy variables because a set one makes a download ignore the configured proxies, as
  // the last case of the proxy table shows.
  EnvOverride environment_{{"ALL_PROXY", std::nullopt},     {"all_proxy", std::nullopt},
                           {"HTTP_PROXY", std::nullopt},    {"http_proxy", std::nullopt},
                           {"HTTPS_PROXY", std::nullopt},   {"https_proxy", std::nullopt},
                           {"NO_PROXY", std::nullopt},      {"no_proxy", std::nullopt},
                           {"REQUEST_METHOD", std::nullopt}};
  test_support::TempFolder folder_{"download-test"};
  // A reference into folder_, so it must stay declared after it: members are initialised in the
  // order of their declaration.
  const fs::path& dir_ = folder_.path();
  // Runs on the download's own thread after each progress message is sent.
  std::function<void()> on_message_;
};

TEST_F(DownloadCommand, WritesTheBodyWithOneMessagePerChunk) {
  // The 17 bytes over 1 MiB leave a last piece of an uneven size, so a final partial write is
  // covered as well.
  const std::string body = sample_bytes(1024 * 1024 + 17);
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    // Pieces of a few sizes, without a declared length.
    s.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            // In a chunked answer the end is not known from a length, so the provider has to say
            // so itself with done() once it is asked for bytes past the body.
            if (offset >= body.size()) {
              sink.done();
              return true;
            }
            // The sizes cycle through 70000, 1000 and 1000: offset 0 divides by 3, 70000 leaves 1,
            // 71000 leaves 2, and 72000 divides again. The last piece, at offset 1008000, is cut
            // by min() to the 40593 bytes that remain.
            const std::size_t piece = offset % 3 == 0 ? 70000 : 1000;
            const std::size_t size = std::min(piece, body.size() - offset);
            return sink.write(body.data() + offset, size);
          });
    });
  });
  struct Case {
    const char* path;
    // What each message must give as `total`. It is 0 for the chunked answer, whose size the
    // server does not announce.
    std::uint64_t declared_total;
  };
  for (const Case& c : {Case{"/sized", body.size()}, Case{"/chunked", 0}}) {
    SCOPED_TRACE(c.path);
    // Both cases write to the same path, so the second run also has to replace the first one's
    // file rather than append to it.
    const fs::path file = dir_ / "package.zip";

    const Outcome outcome = run(args(server.url(c.path), file));

    ASSERT_TRUE(outcome.ok) << outcome.payload;
    EXPECT_EQ(outcome.payload, "null");
    EXPECT_EQ(read(file), body);
    EXPECT_GT(outcome.messages.size(), 1u);
    expect_consistent(outcome.messages, body.size(), c.declared_total);
  }
}

// A chunk is what one read from the connection brings: what arrived while the
// previous message was being taken is one message, not libcurl's 16 KiB cuts
// of it, and nothing that has arrived waits for more to come.
TEST_F(DownloadCommand, EachMessageCarriesWhatOneReadBrought) {
  // That is 49152 bytes, three times libcurl's 16 KiB piece. If each piece were passed on
  // separately, the test would see four messages instead of two.
  const std::size_t rest = 48 * 1024;  // less than a loopback socket holds unread
  const std::string body = sample_bytes(1 + rest);
  std::mutex mutex;
  std::condition_variable changed;
  bool first_taken = false;
  bool rest_sent = false;
  auto wait_until = [&](const bool& flag) {
    std::unique_lock lock(mutex);
    // Returns false when the guard time runs out. The handler then breaks the connection and the
    // hook reports a failure, so a mistake in the hand-over ends the test instead of hanging it.
    return changed.wait_for(lock, test_support::CallRecorder::kGuard, [&] { return flag; });
  };
  auto raise = [&](bool& flag) {
    {
      std::lock_guard lock(mutex);
      flag = true;
    }
    // Notifying after the lock is released lets the woken thread take the mutex at once; the flag
    // was set under it, so a waiter cannot miss the change.
    changed.notify_all();
  };
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/paced", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(body.data(), 1);
                                 // Sent only once the first byte's message is out: it was not held
                                 // back.
                                 if (!wait_until(first_taken)) return false;
                                 // The flag is raised only after write() returned, when the bytes
                                 // have been handed to the socket. Raising it earlier could let
                                 // the download read a part of them and split the second message.
                                 const bool sent = sink.write(body.data() + 1, rest);
                                 raise(rest_sent);
                                 return sent;
                               });
    });
  });
  bool first = true;
  on_message_ = [&] {
    // Acts on the first message alone. Later ones pass straight through, since by then there is
    // nothing left to wait for.
    if (!std::exchange(first, false)) return;
    raise(first_taken);
    EXPECT_TRUE(wait_until(rest_sent));  // the rest now waits unread on the connection
  };
  const fs::path file = dir_ / "paced.bin";

  const Outcome outcome = run(args(server.url("/paced"), file));

  ASSERT_TRUE(outcome.ok) << outcome.payload;
  EXPECT_EQ(read(file), body);
  std::vector<std::uint64_t> pieces;
  for (const auto& message : outcome.messages) pieces.push_back(message["progress"]);
  // Exactly two messages: the single byte, reported without waiting for company, and then
  // everything that piled up while the hook was blocking.
  EXPECT_EQ(pieces, (std::vector<std::uint64_t>{1, rest}));
  expect_consistent(outcome.messages, body.size(), body.size());
}

TEST_F(DownloadCommand, AnEmptyBodyLeavesAnEmptyFileAndSendsNothing) {
  LoopbackServer server([](httplib::Server& s) {
    // A 204 answer has no body, so no chunk ever arrives. The file must therefore be created or
    // emptied without waiting for a first chunk.
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  });
  write(dir_ / "old.bin", "earlier content");

  // One name exists with content and the other does not. The first shows that old bytes are cut
  // away, the second that a file appears at all.
  for (const char* name : {"old.bin", "new.bin"}) {
    const Outcome outcome = run(args(server.url("/empty"), dir_ / name));

    ASSERT_TRUE(outcome.ok) << name << ": " << outcome.payload;
    EXPECT_EQ(outcome.payload, "null");
    EXPECT_TRUE(outcome.messages.empty()) << name;
    ASSERT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_EQ(fs::file_size(dir_ / name), 0u) << name;
  }
}

TEST_F(DownloadCommand, TheFileIsCreatedWithTheUsualPermissions) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("data", "text/plain");
    });
  });
  // The umask belongs to the whole process and would otherwise depend on the machine. With 022 the
  // usual 0666 becomes 0644. It is put back before the first ASSERT, which could leave the test
  // early.
  const mode_t previous = ::umask(022);

  const Outcome outcome = run(args(server.url("/file"), dir_ / "file"));
  ::umask(previous);

  ASSERT_TRUE(outcome.ok) << outcome.payload;
  EXPECT_EQ(fs::status(dir_ / "file").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(DownloadCommand, AnUnsuccessfulStatusLeavesTheFileAlone) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
  });
  write(dir_ / "existing.zip", "old content");
  const std::string expected = "request failed with status code 404: not here";

  const Outcome over_existing = run(args(server.url("/missing"), dir_ / "existing.zip"));
  const Outcome new_file = run(args(server.url("/missing"), dir_ / "new.zip"));
  // The folder does not exist, yet the error expected below is still the 404: the status is judged
  // before the file is opened, and for the same reason old content survives.
  const Outcome missing_folder = run(args(server.url("/missing"), dir_ / "absent" / "new.zip"));

  for (const Outcome& outcome : {over_existing, new_file, missing_folder}) {
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.payload, expected);
    EXPECT_TRUE(outcome.messages.empty());
  }
  EXPECT_EQ(read(dir_ / "existing.zip"), "old content");
  EXPECT_FALSE(fs::exists(dir_ / "new.zip"));
}

TEST_F(DownloadCommand, TheErrorBodyIsReadInItsCharacterSet) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;  // UTF-8
  };
  // Strings holding a NUL are built with their length, and "a\xFF" is split from "b" because a hex
  // escape would take the b as a further digit. In the ill-formed UTF-8 case, E2 82 starts a valid
  // sequence and becomes one U+FFFD, while C0 and AF each become one of their own, which makes
  // three.
  const std::vector<Case> cases = {
      {"text/plain; charset=utf-8", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain;charset=\"latin1\"", "\x80 5", "\xE2\x82\xAC 5"},  // read as Windows-1252
      {"text/plain; charset=shift_jis", "\x82\xA0", "\xE3\x81\x82"},
      {"text/plain; format=flowed; charset=koi8-r", "\xD0\xD2\xC9", "\xD0\xBF\xD1\x80\xD0\xB8"},
      {"text/plain", std::string("a\xFF") + "b", std::string("a\xEF\xBF\xBD") + "b"},
      // One replacement per maximal ill-formed part, as Unicode recommends.
      {"text/plain; charset=UTF8", "\xE2\x82X\xC0\xAF", "\xEF\xBF\xBDX\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"text/plain; charset=no-such-charset", "plain", "plain"},
      // A byte-order mark outranks the header.
      {"text/plain; charset=iso-8859-1", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
      {"text/plain", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"text/plain", std::string("\xFE\xFF\0o\0k", 6), "ok"},
      // A sequence cut short at the end still shows.
      {"text/plain; charset=utf-16le", std::string("o\0k", 3), "o\xEF\xBF\xBD"},
      {"text/plain", "", ""},
  };
  LoopbackServer server([&](httplib::Server& s) {
    s.Get(R"(/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      // The digits in the path are the index into the table, so one route serves every case with
      // its own body and content type.
      const Case& c = cases.at(std::stoul(req.matches[1]));
      res.status = 500;
      res.set_content(c.body, c.content_type);
    });
  });

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Outcome outcome = run(args(server.url("/" + std::to_string(i)), dir_ / "f"));

    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.payload, "request failed with status code 500: " + cases[i].text)
        << cases[i].content_type;
  }
  // Checked once after the loop: none of the failed answers may have left a file behind, and all
  // cases use the same name.
  EXPECT_FALSE(fs::exists(dir_ / "f"));
}

// The server answers with what it saw: method, announced length, body and the
// names of the headers it received.
TEST_F(DownloadCommand, SendsOnlyThePagesHeadersAndPostsWhenABodyIsGiven) {
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    std::string names;
    // httplib keeps headers sorted by name without regard to case, so the list has a fixed order.
    // The four names skipped here are added by the server itself and were not sent by the
    // download.
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      names += (names.empty() ? "" : ",") + name;
    }
    // A missing header shows as "-" and an announced empty body as 0, which is how the GET cases
    // differ from the POST with an empty string.
    const std::string length =
        req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "-";
    res.set_content(req.method + " " + length + " [" + req.body + "] " + names, "text/plain");
  };
  // The same handler serves both methods, so the one that appears in the answer is the download's
  // own choice.
  LoopbackServer server([&](httplib::Server& s) { s.Get("/echo", echo).Post("/echo", echo); });
  struct Case {
    Json more;
    std::string seen;
  };
  // The presence of a string body decides the method: null counts as absent and gives GET, while
  // "" gives POST. libcurl by itself adds an Accept header, and a form Content-Type to a POST; the
  // expected names contain these only where the page supplied them.
  const std::vector<Case> cases = {
      {{{"headers", {{"X-Token", "t"}}}}, "GET - [] Host,X-Token"},
      {{{"headers", {{"X-Token", "t"}}}, {"body", nullptr}, {"noProxy", nullptr}},
       "GET - [] Host,X-Token"},
      {{{"headers", {{"X-Token", "t"}}}, {"body", ""}}, "POST 0 [] Content-Length,Host,X-Token"},
      {{{"body", "a=1&b=2"}, {"noProxy", false}}, "POST 7 [a=1&b=2] Content-Length,Host"},
      {{{"headers", {{"Content-Type", "application/json"}, {"Accept", "*/*"}}}, {"body", "{}"}},
       "POST 2 [{}] Accept,Content-Length,Content-Type,Host"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir_ / "answer.txt";

    const Outcome outcome = run(args(server.url("/echo"), file, c.more));

    ASSERT_TRUE(outcome.ok) << c.more.dump() << ": " << outcome.payload;
    EXPECT_EQ(read(file), c.seen) << c.more.dump();
  }
}

TEST_F(DownloadCommand, FollowsRedirects) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/start", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/middle", 302);
    });
    s.Get("/middle",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 301); });
    s.Get("/final", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("GET final " + req.body, "text/plain");
    });
    // A 307 keeps the method and body, so "kept" must reach the final handler. The 303 below turns
    // the request into a GET without a body, which is why "dropped" does not show up in its
    // answer.
    s.Post("/post-307", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/post-final", 307);
    });
    s.Post("/post-303", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/final", 303);
    });
    s.Post("/post-final", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("POST final " + req.body, "text/plain");
    });
  });
  struct Case {
    const char* path;
    Json more;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"/start", Json::object(), "GET final "},
      {"/post-307", {{"body", "kept"}}, "POST final kept"},
      {"/post-303", {{"body", "dropped"}}, "GET final "},
  };
  for (const auto& c : cases) {
    const fs::path file = dir_ / "redirected";

    const Outcome outcome = run(args(server.url(c.path), file, c.more));

    ASSERT_TRUE(outcome.ok) << c.path << ": " << outcome.payload;
    EXPECT_EQ(read(file), c.content) << c.path;
    // Size and total are those of the last answer alone, for example 10 for "GET final ", so the
    // redirects before it add nothing to the progress.
    expect_consistent(outcome.messages, c.content.size(), c.content.size());
  }
}

// A proxy that answers every request itself, and the server the requests name.
class DownloadProxies : public DownloadCommand {
 protected:
  DownloadProxies()
      : proxy_([this](httplib::Server& s) {
          // The pattern matches everything because a request sent to a proxy names the whole URL,
          // not just a path. The target is kept as received, so the test can compare it with the
          // full URL.
          s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            proxied_.push_back(req.target);
            res.set_content("via proxy", "text/plain");
          });
        }),
        origin_([](httplib::Server& s) {
          s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("direct", "text/plain");
          });
        }) {}

  // The mutex and the list come before the servers, so they exist before a handler can run and
  // outlive the server threads when the fixture is destroyed.
  std::mutex mutex_;
  std::vector<std::string> proxied_;
  LoopbackServer proxy_;
  LoopbackServer origin_;
};

TEST_F(DownloadProxies, FollowTheSystemConfigurationUnlessNoProxyIsSet) {
  // A dead proxy makes the choice visible without a log: a download that uses it fails with the
  // proxy error, and one that goes around it gets "direct" from the origin.
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  const std::string live = proxy_.host_port();
  const std::string url = origin_.url("/file");
  // The inner lambda captures the string by value, since the source is stored in the table and
  // called long after the argument of this function is gone.
  auto os_proxy = [](const std::string& host_port) -> OsProxySource {
    return
        [host_port](const std::string&) { return std::vector<std::string>{"http://" + host_port}; };
  };
  struct Case {
    const char* label;
    std::optional<std::string> http_proxy;
    std::optional<std::string> no_proxy_variable;
    std::optional<std::string> request_method;
    OsProxySource os;
    // Passed as the `noProxy` argument. Both null and false leave the configured proxies in force;
    // true goes around them, whether they come from a variable or from the system.
    Json no_proxy;
    std::string result;  // the file's content, or the error text
  };
  const std::vector<Case> cases = {
      {"no proxy anywhere", {}, {}, {}, nullptr, nullptr, "direct"},
      {"dead http_proxy", dead, {}, {}, nullptr, nullptr, send_error(url) + " through a proxy"},
      {"dead http_proxy, noProxy false",
       dead,
       {},
       {},
       nullptr,
       false,
       send_error(url) + " through a proxy"},
      {"dead http_proxy, noProxy true", dead, {}, {}, nullptr, true, "direct"},
      {"dead system proxy",
       {},
       {},
       {},
       os_proxy(dead),
       nullptr,
       send_error(url) + " through a proxy"},
      {"dead system proxy, noProxy true", {}, {}, {}, os_proxy(dead), true, "direct"},
      {"live http_proxy", live, {}, {}, nullptr, nullptr, "via proxy"},
      {"live system proxy", {}, {}, {}, os_proxy(live), nullptr, "via proxy"},
      {"live http_proxy, noProxy true", live, {}, {}, nullptr, true, "direct"},
      {"host in NO_PROXY", dead, "localhost,127.0.0.1", {}, os_proxy(dead), nullptr, "direct"},
      {"REQUEST_METHOD set", dead, {}, "GET", os_proxy(dead), nullptr, "direct"},
  };
  int via_proxy = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Lower case, which libcurl would also read if it were left to itself.
    EnvOverride environment({{"http_proxy", c.http_proxy},
                             {"NO_PROXY", c.no_proxy_variable},
                             {"REQUEST_METHOD", c.request_method}});
    const fs::path file = dir_ / "package.zip";
    // All cases share the path, so a file from the case before would satisfy or spoil the checks
    // below.
    fs::remove(file);

    const Outcome outcome = run(args(url, file, {{"noProxy", c.no_proxy}}), c.os);

    // An expected result that starts with "error" is the failure text; anything else is the
    // content of the file.
    if (c.result.starts_with("error")) {
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.payload, c.result);
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_TRUE(outcome.ok) << outcome.payload;
      EXPECT_EQ(read(file), c.result);
      via_proxy += c.result == "via proxy" ? 1 : 0;
    }
  }
  std::lock_guard lock(mutex_);
  // One entry for each case that expects "via proxy", two in this table, each with the full URL. A
  // longer list would mean that a case expecting "direct" or an error had reached the live proxy
  // too.
  EXPECT_EQ(proxied_, std::vector<std::string>(via_proxy, url));
}

TEST_F(DownloadCommand, AMissingFolderFailsOnlyAfterTheResponseHead) {
  std::atomic<int> requests{0};
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("data", "text/plain");
    });
  });

  const Outcome outcome = run(args(server.url("/file"), dir_ / "absent" / "file.zip"));

  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.payload, "No such file or directory (os error 2)");
  // One request arrived, so the folder is not looked at beforehand: the file is opened only once
  // the response has begun.
  EXPECT_EQ(requests.load(), 1);
  EXPECT_TRUE(outcome.messages.empty());
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(DownloadCommand, AFullDiskIsErrorTwentyEight) {
  const std::string body = sample_bytes(256 * 1024);
  LoopbackServer server([&](httplib::Server& s) {
    // Few enough bytes to stay in the write buffer, so the error first appears when the buffer is
    // flushed at the end. The large body meets it while chunks are still arriving.
    s.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fits in the write buffer", "text/plain");
    });
    s.Get("/large", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  });

  // /dev/full is a Linux device that can be opened but fails each write with ENOSPC, which is
  // error 28, so no real disk has to be filled.
  for (const char* path : {"/small", "/large"}) {
    const Outcome outcome = run(args(server.url(path), "/dev/full"));

    EXPECT_FALSE(outcome.ok) << path;
    EXPECT_EQ(outcome.payload, "No space left on device (os error 28)") << path;
  }
}

TEST_F(DownloadCommand, ABodyCutOffLeavesEveryReportedByteInTheFile) {
  const std::string body = sample_bytes(300000);
  // Cut inside the write buffer, and past it with a part still buffered.
  for (const std::size_t cut : {std::size_t{5000}, std::size_t{100003}}) {
    SCOPED_TRACE(cut);
    LoopbackServer server([&](httplib::Server& s) {
      s.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
        // The full 300000 bytes are announced but only `cut` of them are sent, which makes the end
        // of the connection an error rather than the end of the body.
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [&, cut](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), cut);
                                   return false;  // the connection goes down mid-body
                                 });
      });
    });
    const fs::path file = dir_ / "cut.bin";

    const Outcome outcome = run(args(server.url("/cut"), file));

    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.payload, "error decoding response body for url (" + server.url("/cut") + ")");
    ASSERT_FALSE(outcome.messages.empty());
    // The last message says how much the page was told has been written. The file must hold just
    // as much, so bytes still buffered at the moment of the failure have to be flushed on the
    // error path too.
    const auto reported = outcome.messages.back()["progressTotal"].get<std::uint64_t>();
    EXPECT_EQ(reported, cut);
    EXPECT_EQ(read(file), body.substr(0, reported));
  }
}

TEST_F(DownloadCommand, NotesTheDigestOfACompleteBodyForTheFileAsLeft) {
  // Slightly over 3 MiB, so the digest has to be built up over many chunks, the last of them
  // uneven, and still equal the hash of the whole.
  const std::string body = sample_bytes((3 << 20) + 17);
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/package", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    s.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), 100000);
                                 return false;
                               });
    });
  });
  WrittenDigests written;

  const fs::path file = dir_ / "package.zip";
  ASSERT_TRUE(run_noting({server.url("/package"), file.string()}, written).ok);
  EXPECT_EQ(noted_for(written, file), sha512_of(body));

  // A body that breaks off is no package: the file is hashed again when checked.
  const fs::path cut = dir_ / "cut.zip";
  ASSERT_FALSE(run_noting({server.url("/cut"), cut.string()}, written).ok);
  // The partial file is still there, so the stat in noted_for() succeeds; nullopt here means that
  // no digest was noted, not that no file was found.
  EXPECT_EQ(noted_for(written, cut), std::nullopt);
}

TEST_F(DownloadCommand, BadInputIsAClearErrorAndTouchesNothing) {
  std::atomic<int> requests{0};
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content("data", "text/plain");
    });
  });
  const std::string url = server.url("/file");
  // The length of 6 counts the NUL and ".evil". The whole string, NUL included, must come back in
  // the error, so a URL silently cut at the NUL would not pass.
  const std::string nul_url = url + std::string("\0.evil", 6);
  // A discarded value is the signal for args() to leave the key out altogether, which is how the
  // cases of a missing key are written.
  const Json absent = Json(Json::value_t::discarded);
  struct Case {
    const char* label;
    Json more;
    std::string error;
    // True for the path with a NUL alone: the path is first used when the file is opened, after
    // the response has begun. The other inputs are refused before a request goes out.
    bool reaches_server;
  };
  const std::vector<Case> cases = {
      {"line break in a header name",
       {{"headers", {{"X-A\r\nX-Injected", "1"}}}},
       "invalid header name \"X-A\\x0d\\x0aX-Injected\" for url (" + url + ")",
       false},
      {"empty header name",
       {{"headers", {{"", "v"}}}},
       "invalid header name \"\" for url (" + url + ")",
       false},
      {"space in a header name",
       {{"headers", {{"X A", "v"}}}},
       "invalid header name \"X A\" for url (" + url + ")",
       false},
      {"line break in a header value",
       {{"headers", {{"X-A", "v\r\nX-Injected: 1"}}}},
       "invalid value of header \"X-A\" for url (" + url + ")",
       false},
      {"NUL in a header value",
       {{"headers", {{"X-A", std::string("v\0w", 3)}}}},
       "invalid value of header \"X-A\" for url (" + url + ")",
       false},
      {"URL that does not parse",
       {{"url", "not a url"}},
       "url not allowed (only http and https) for url (not a url)",
       false},
      {"URL with a NUL",
       {{"url", nul_url}},
       "url not allowed (only http and https) for url (" + nul_url + ")",
       false},
      {"URL of another scheme",
       {{"url", "file:///etc/hostname"}},
       "url not allowed (only http and https) for url (file:///etc/hostname)",
       false},
      {"path with a NUL",
       {{"filePath", (dir_ / "file").string() + std::string("\0tail", 5)}},
       "Invalid argument (os error 22)",
       true},
      {"no filePath",
       {{"filePath", absent}},
       args_error("filePath", "command download missing required key filePath"),
       false},
      {"headers not an object",
       {{"headers", Json::array({"X-A", "v"})}},
       args_error("headers", "invalid type: an array, expected a map of strings"),
       false},
      {"header value not a string",
       {{"headers", {{"X-A", 1}}}},
       args_error("headers", "value of `X-A`: invalid type: a number, expected a string"),
       false},
      {"body not a string",
       {{"body", 5}},
       args_error("body", "invalid type: a number, expected a string or null"),
       false},
      {"noProxy not a boolean",
       {{"noProxy", "yes"}},
       args_error("noProxy", "invalid type: a string, expected a boolean or null"),
       false},
      {"no channel",
       {{"onProgress", absent}},
       args_error("onProgress", "command download missing required key onProgress"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The counter runs on through all cases, so each one looks at the difference from here.
    const int before = requests.load();

    const Outcome outcome = run(args(url, dir_ / "file", c.more));

    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.payload, c.error);
    EXPECT_EQ(requests.load() - before, c.reaches_server ? 1 : 0);
    // This also covers the path with a NUL: cut short at that byte it would name `file` in this
    // folder, and the folder would no longer be empty.
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

TEST_F(DownloadCommand, AHugeHeaderMapIsSentOrRefusedWithAClearError) {
  std::atomic<std::size_t> received{0};
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
      received = req.headers.size();
      res.set_content("data", "text/plain");
    });
  });
  // The first case needs at most 36 bytes a header, counting name, separator, value and line end,
  // so about 36 KB in all. The second has 2000 values of 600 bytes, 1200000 bytes before any
  // names, which is over the 1048576 of 1 MiB.
  struct Case {
    int count;
    std::size_t value_size;
    bool sent;
  };
  // libcurl builds a request head of at most 1 MiB; a larger one is never sent.
  for (const Case& c : {Case{1000, 20, true}, Case{2000, 600, false}}) {
    SCOPED_TRACE(c.count);
    Json many = Json::object();
    for (int i = 0; i < c.count; ++i)
      many["X-Header-" + std::to_string(i)] = std::string(c.value_size, 'v');
    // Cleared for each case, so that a 0 afterwards proves that the handler did not run for the
    // refused request.
    received = 0;

    const Outcome outcome = run(args(server.url("/file"), dir_ / "file", {{"headers", many}}));

    if (c.sent) {
      EXPECT_TRUE(outcome.ok) << outcome.payload;
      // Strictly more than the page's own headers, because Host at least comes on top of them.
      EXPECT_GT(received.load(), static_cast<std::size_t>(c.count));
      EXPECT_EQ(read(dir_ / "file"), "data");
    } else {
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.payload, send_error(server.url("/file")));
      EXPECT_EQ(received.load(), 0u);
    }
    fs::remove(dir_ / "file");
  }
}

TEST_F(DownloadCommand, ALongDownloadDoesNotHoldUpOtherCommands) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex);
      // Holds the answer back until the test has looked at the other command. The guard time
      // bounds the wait, so the server can shut down even if an ASSERT below leaves the test
      // early.
      changed.wait_for(lock, test_support::CallRecorder::kGuard, [&] { return released; });
      res.set_content("late", "text/plain");
    });
  });
  TaskPool pool(2);
  CommandDispatcher dispatcher(pool);
  register_commands(dispatcher);
  test_support::CallRecorder download_answer;
  test_support::CallRecorder exists_answer;
  // These channels drop what they are given, since this test looks at the answers alone.
  auto no_channels = [](std::uint32_t id) { return Channel(id, [](auto, auto) {}); };

  ASSERT_TRUE(
      dispatcher.dispatch(Invocation{"download", args(server.url("/slow"), dir_ / "slow"),
                                     download_answer.responder(), no_channels, AppHandle{}}));
  ASSERT_TRUE(dispatcher.dispatch(Invocation{"fs_exists", Json{{"path", dir_.string()}},
                                             exists_answer.responder(), no_channels, AppHandle{}}));

  // There is no wait before this check: fs_exists must have been answered by the time dispatch()
  // returned, although the download dispatched before it is still under way.
  ASSERT_EQ(exists_answer.count(), 1u);
  EXPECT_EQ(exists_answer.entries()[0].payload, "true");
  EXPECT_EQ(download_answer.count(), 0u);
  {
    std::lock_guard lock(mutex);
    // Set under the mutex the handler waits with; otherwise the change could fall between its test
    // of the flag and its sleep, and the notification would be lost.
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(download_answer.wait_for(1));
  EXPECT_EQ(download_answer.entries()[0].payload, "null");
  EXPECT_EQ(read(dir_ / "slow"), "late");
}

// How the package server of the resuming tests answers a request for the rest.
enum class RangeAnswer { rest, whole, rest_from_elsewhere, unsatisfiable };

struct ResumeCase {
  const char* name;
  bool resume;                                                  // the second call asks to continue
  std::vector<std::pair<std::string, std::string>> validators;  // headers of every answer
  RangeAnswer answer;
  bool package_changes;  // between the two calls, with another ETag
  std::optional<std::string>
      if_range;    // the validator the second call must send, when it asks for the rest
  bool continues;  // the second call appends to the partial file
};

// A package download broken off at 60%, then called again: the second call
// continues the file only when it asked to and the server answers with exactly
// the rest of the same package; in every other case the file is fetched whole.
TEST_F(DownloadCommand, ASecondCallContinuesAPartialFileOnlyWithTheRestOfTheSamePackage) {
  const std::string first_package = sample_bytes((2 << 20) + 333);
  // The second package is the first one reversed: the same size but other bytes. A file that
  // joined the start of one to the end of the other would have the right length, so only the
  // content and the digest give it away.
  std::string second_package = first_package;
  std::reverse(second_package.begin(), second_package.end());
  // The package has 2097485 bytes, so the first answer breaks off after 1258491 of them.
  const std::size_t cut = first_package.size() * 6 / 10;
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";

  // If-Range needs a strong validator, so the ETag marked W/ cannot be used and the date takes its
  // place. Without any validator there is no way to tell whether the rest belongs to the same
  // package, and the second call asks for the whole.
  const std::vector<ResumeCase> cases = {
      {"the rest of the same package",
       true,
       {{"ETag", "\"v1\""}},
       RangeAnswer::rest,
       false,
       "\"v1\"",
       true},
      {"a weak ETag leaves the date to validate",
       true,
       {{"ETag", "W/\"v1\""}, {"Last-Modified", date}},
       RangeAnswer::rest,
       false,
       date,
       true},
      {"a server that ignores ranges",
       true,
       {{"ETag", "\"v1\""}},
       RangeAnswer::whole,
       false,
       "\"v1\"",
       false},
      {"a package changed since",
       true,
       {{"ETag", "\"v1\""}},
       RangeAnswer::rest,
       true,
       "\"v1\"",
       false},
      {"a range that does not start at the cut",
       true,
       {{"ETag", "\"v1\""}},
       RangeAnswer::rest_from_elsewhere,
       false,
       "\"v1\"",
       false},
      {"a range the server cannot satisfy",
       true,
       {{"ETag", "\"v1\""}},
       RangeAnswer::unsatisfiable,
       false,
       "\"v1\"",
       false},
      {"no validator in the first answer", true, {}, RangeAnswer::rest, false, std::nullopt, false},
      {"a call that does not ask to continue",
       false,
       {{"ETag", "\"v1\""}},
       RangeAnswer::rest,
       false,
       std::nullopt,
       false},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::string range;
      std::string if_range;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    bool changed = false;
    // Until the second call, the link stays down after the cut: the first
    // call's own continuations find the server unavailable.
    bool link_down = true;
    LoopbackServer server([&](httplib::Server& s) {
      s.Get("/package", [&](const httplib::Request& req, httplib::Response& res) {
        bool first = false;
        bool package_changed = false;
        bool down = false;
        {
          std::lock_guard lock(mutex);
          // The request is logged and the flags are copied under one lock; the answer is then made
          // without it, so sending a large body does not block the test or another request.
          seen.push_back({req.get_header_value("Range"), req.get_header_value("If-Range")});
          first = seen.size() == 1;
          package_changed = changed;
          down = link_down;
        }
        // Spares the very first request, which has to deliver the part up to the cut. Later
        // requests of the first call get a 503, so that call fails and leaves its partial file for
        // the second.
        if (down && !first) {
          res.status = 503;
          res.set_content("down", "text/plain");
          return;
        }
        const std::string& package = package_changed ? second_package : first_package;
        // A changed package has an ETag of its own. The "v1" that the second call sends in
        // If-Range then matches nothing, and the new package is served whole.
        const std::vector<std::pair<std::string, std::string>> validators =
            package_changed ? decltype(validators){{"ETag", "\"v2\""}} : c.validators;
        for (const auto& [name, value] : validators) res.set_header(name, value);
        // The library answers ranges on its own; here the handler answers
        // them, as the server the case describes would.
        const_cast<httplib::Request&>(req).ranges.clear();
        if (first) {
          res.set_content_provider(package.size(), "application/zip",
                                   [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write(package.data(), cut);
                                     return false;  // the connection breaks
                                   });
          return;
        }
        const std::string range = req.get_header_value("Range");
        const std::string if_range = req.get_header_value("If-Range");
        // If-Range may carry either the ETag or the date, so it is compared with the value of each
        // header the package has. With no validators the result is false.
        const bool still_valid =
            std::any_of(validators.begin(), validators.end(),
                        [&](const auto& header) { return header.second == if_range; });
        if (range.empty() || !still_valid || c.answer == RangeAnswer::whole) {
          res.set_content(package, "application/zip");
          return;
        }
        const std::string whole = std::to_string(package.size());
        switch (c.answer) {
          case RangeAnswer::rest:
          case RangeAnswer::rest_from_elsewhere: {
            // The wrong answer is a well-formed 206 that starts 1000 bytes before the cut.
            // Appending it unseen would repeat those 1000 bytes in the file.
            const std::size_t from = c.answer == RangeAnswer::rest ? cut : cut - 1000;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(package.size() - 1) + "/" + whole);
            res.set_content(package.substr(from), "application/zip");
            return;
          }
          case RangeAnswer::unsatisfiable:
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + whole);
            res.set_content("", "text/plain");
            return;
          // Cannot be reached, since the whole package was already sent above; the case is there
          // so that the switch names each value of the enum.
          case RangeAnswer::whole: return;
        }
      });
    });
    const fs::path file = dir_ / "package.zip";
    fs::remove(file);

    WrittenDigests first_written;
    // This call has to fail, because the cut is followed by nothing but 503 answers. It is told to
    // note the validator, without which the second call would have nothing to send in If-Range.
    ASSERT_FALSE(
        run_noting({server.url("/package"), file.string(), {}, {}, Resumption::note_validator},
                   first_written, kNoPause)
            .ok);
    // The setup all cases rest on: exactly the bytes before the cut are on disk when the second
    // call begins.
    ASSERT_EQ(fs::file_size(file), cut);
    {
      std::lock_guard lock(mutex);
      // Drops what the first call's own continuations asked for and keeps its opening request. The
      // second call's first request is then seen[1], and since the list is not empty it is not
      // taken for a first request by the handler.
      seen.erase(seen.begin() + 1, seen.end());
      changed = c.package_changes;
      link_down = false;
    }
    WrittenDigests written;
    const Outcome outcome =
        run_noting({server.url("/package"),
                    file.string(),
                    {},
                    {},
                    c.resume ? Resumption::continue_file : Resumption::note_validator},
                   written);

    ASSERT_TRUE(outcome.ok) << outcome.payload;
    const std::string& expected = c.package_changes ? second_package : first_package;
    EXPECT_EQ(read(file), expected);
    // The file's digest was noted whole, the part from the first call included.
    EXPECT_EQ(noted_for(written, file), sha512_of(expected));

    // The bar goes on from where the cut left it, or starts again at 0.
    ASSERT_FALSE(outcome.messages.empty());
    // A continued file starts its count at the cut, 1258491, while the total stays the size of the
    // whole package rather than the length of the partial answer.
    std::uint64_t running = c.continues ? cut : 0;
    for (const auto& message : outcome.messages) {
      running += message["progress"].get<std::uint64_t>();
      ASSERT_EQ(message["progressTotal"].get<std::uint64_t>(), running);
      ASSERT_EQ(message["total"].get<std::uint64_t>(), expected.size());
    }
    EXPECT_EQ(running, expected.size());

    std::lock_guard lock(mutex);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].range, "") << "a first call asks for the whole package";
    if (c.if_range) {
      EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(cut) + "-");
      EXPECT_EQ(seen[1].if_range, *c.if_range);
    } else {
      EXPECT_EQ(seen[1].range, "");
      EXPECT_EQ(seen[1].if_range, "");
    }
    // An answer that is not the rest is set aside: the package is asked for again, whole.
    const bool refetched =
        c.answer == RangeAnswer::rest_from_elsewhere || c.answer == RangeAnswer::unsatisfiable;
    // Three requests when the range was answered wrongly: the first call's, the one for the rest,
    // and one more for the whole. A whole package sent in answer to a range is used as it is, so
    // two are enough there.
    ASSERT_EQ(seen.size(), refetched ? 3u : 2u);
    if (refetched) {
      EXPECT_EQ(seen[2].range, "");
    }
  }
}

// What the package server of the continuing tests does once it has cut the
// first answer off.
enum class AfterCut {
  serves_the_rest,      // answers each range with its rest (cut again at the next position)
  ignores_ranges,       // answers every request with the whole package
  changes_the_package,  // has another package, with another validator, by then
  stays_down,           // cuts every later answer off before its first byte
  is_gone,              // no longer listens
};

// A package with a strong validator whose answers break off at the given file
// positions, one per request, and whose requests are kept.
class BreakingPackageServer {
 public:
  // Request number i breaks off at file position cuts[i], counted from the start of the package
  // even when the answer is a range. Requests beyond the list run to the end, except where `after`
  // says otherwise.
  BreakingPackageServer(std::string package, std::vector<std::size_t> cuts, AfterCut after,
                        bool with_validator = true)
      : package_(std::move(package)), cuts_(std::move(cuts)), after_(after) {
    // Started in the body, once the members the handler reads are set. It sits in an optional so
    // that go_away() can destroy the server while the log stays readable.
    server_.emplace([this, with_validator](httplib::Server& s) {
      s.Get("/package", [this, with_validator](const httplib::Request& req,
                                               httplib::Response& res) {
        std::size_t index = 0;
        {
          std::lock_guard lock(mutex_);
          index = seen_.size();
          // Range and If-Range are joined by a space, so a plain request for the whole package is
          // logged as a single space.
          seen_.push_back(req.get_header_value("Range") + " " + req.get_header_value("If-Range"));
        }
        const bool changed = index > 0 && after_ == AfterCut::changes_the_package;
        if (with_validator) res.set_header("ETag", changed ? "\"v2\"" : "\"v1\"");
        // The handler answers ranges itself, as the server each case describes would.
        const_cast<httplib::Request&>(req).ranges.clear();
        std::size_t from = 0;
        const std::string range = req.get_header_value("Range");
        // The first answer is always the whole package. After it, only these two behaviours honour
        // a range; the others send everything from position 0 with status 200.
        const bool serves_range =
            index > 0 && (after_ == AfterCut::serves_the_rest || after_ == AfterCut::stays_down);
        if (serves_range && range.starts_with("bytes=")) {
          // stoul stops at the dash, so "bytes=629245-" gives 629245.
          from = std::stoul(range.substr(6));
          res.status = 206;
          res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(package_.size() - 1) + "/" +
                                              std::to_string(package_.size()));
        }
        std::size_t end = package_.size();
        if (index < cuts_.size()) end = cuts_[index];
        // With the end equal to the start the head of the answer still goes out, but not one byte
        // of the body follows.
        if (index > 0 && after_ == AfterCut::stays_down) end = from;
        res.set_content_provider(
            package_.size() - from, "application/zip",
            [this, from, end](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // httplib counts the offset from the start of this answer, so the start of the range
              // is added to get the position in the package.
              const std::size_t at = from + offset;
              if (at >= end) return false;  // the connection goes down here
              sink.write(package_.data() + at, end - at);
              // False after a cut, which takes the connection down at once; true when the package
              // was sent to its end.
              return end == package_.size();
            });
      });
    });
    // Kept as a string because url() is still needed for requests and error texts after the server
    // has been destroyed.
    url_ = server_->url("/package");
  }

  std::string url() const { return url_; }
  // Stops listening, for the case of a server that is gone.
  void go_away() { server_.reset(); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string package_;
  std::vector<std::size_t> cuts_;
  AfterCut after_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::optional<LoopbackServer> server_;
  std::string url_;
};

// The messages of a download that continued: each announcement holds the bar
// at the bytes on disk with a rate of 0 and says what broke the download off;
// every other message adds its bytes to a running total that never goes back.
struct ContinuedProgress {
  std::vector<Json> announcements;
  std::uint64_t reached = 0;
};

ContinuedProgress follow(const std::vector<Json>& messages, std::uint64_t total) {
  ContinuedProgress seen;
  for (const auto& message : messages) {
    EXPECT_EQ(message["total"].get<std::uint64_t>(), total);
    // The extra member marks an announcement. It brings no bytes, so it is compared with the sum
    // so far and must not add to it.
    if (message.contains("continuation")) {
      EXPECT_EQ(message["progress"], 0);
      EXPECT_EQ(message["transferSpeed"], 0);
      EXPECT_EQ(message["progressTotal"].get<std::uint64_t>(), seen.reached);
      seen.announcements.push_back(message);
      continue;
    }
    // Adding up the pieces, instead of taking the reported total, would reveal bytes that a
    // continuation counted twice or left out.
    seen.reached += message["progress"].get<std::uint64_t>();
    EXPECT_EQ(message["progressTotal"].get<std::uint64_t>(), seen.reached);
  }
  return seen;
}

// A package whose connection breaks at 30%, 60% or 90%, or at all three one
// after the other, is finished by the one call, each time from the bytes on
// disk, after pauses that grow.
TEST_F(DownloadCommand, ABodyTheNetworkBreaksOffCarriesOnFromTheBytesOnDisk) {
  const std::string package = sample_bytes((2 << 20) + 333);
  const auto at = [&](int percent) { return package.size() * percent / 100; };
  const std::vector<std::vector<std::size_t>> cut_lists = {
      {at(30)}, {at(60)}, {at(90)}, {at(30), at(60), at(90)}};
  for (const auto& cuts : cut_lists) {
    SCOPED_TRACE(cuts.size() == 1 ? std::to_string(cuts[0]) : "three cuts");
    BreakingPackageServer server(package, cuts, AfterCut::serves_the_rest);
    const fs::path file = dir_ / "package.zip";
    fs::remove(file);
    std::vector<std::chrono::milliseconds> pauses;
    WrittenDigests written;

    // The replaced pause notes its length and returns at once, so the growing pauses are checked
    // without waiting for them.
    const Outcome outcome = run_noting(
        {server.url(), file.string(), {}, {}, Resumption::continue_file}, written,
        DownloadTime{.pause = [&](std::chrono::milliseconds p) { pauses.push_back(p); }});

    ASSERT_TRUE(outcome.ok) << outcome.payload;
    EXPECT_EQ(read(file), package);
    EXPECT_EQ(noted_for(written, file), sha512_of(package));

    std::vector<std::string> expected_requests = {" "};
    std::vector<std::chrono::milliseconds> expected_pauses;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      expected_requests.push_back("bytes=" + std::to_string(cuts[i]) + "- \"v1\"");
      // The pause doubles with each continuation: 1000, 2000 and 4000 ms for the three cuts.
      expected_pauses.push_back(1000ms * (1 << i));
    }
    // One request more than there are cuts, each continuation starting exactly where the body
    // before it broke off and naming the same validator. With three cuts that is four requests in
    // one call.
    EXPECT_EQ(server.seen(), expected_requests);
    EXPECT_EQ(pauses, expected_pauses);

    const ContinuedProgress progress = follow(outcome.messages, package.size());
    EXPECT_EQ(progress.reached, package.size());
    ASSERT_EQ(progress.announcements.size(), cuts.size());
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      const Json& announced = progress.announcements[i];
      // The announcement gives the bytes on disk at that moment, which is the position of the cut
      // just met.
      EXPECT_EQ(announced["progressTotal"].get<std::uint64_t>(), cuts[i]);
      EXPECT_EQ(announced["continuation"],
                (Json{{"attempt", i + 1},
                      {"pauseMs", expected_pauses[i].count()},
                      {"error", "error decoding response body for url (" + server.url() + ")"}}));
    }
  }
}

// What a Retry would not continue either ends the download with the failure
// of the cut, the partial file kept for that Retry; a link that stays down,
// or a server that is gone, is tried three times within the budget first.
TEST_F(DownloadCommand, ACutThatCannotBeContinuedStillFails) {
  const std::string package = sample_bytes((1 << 20) + 77);
  const std::size_t cut = package.size() * 6 / 10;
  struct Case {
    const char* name;
    AfterCut after;
    bool with_validator;
    // Without a validator nothing is tried, so 0. A server that answers with the wrong thing ends
    // it after 1. One that is down or gone uses up the budget of 3.
    std::size_t continuations;
    bool fails_to_send;  // the last attempt found no server, rather than a cut
  };
  const std::vector<Case> cases = {
      {"a server that ignores ranges", AfterCut::ignores_ranges, true, 1, false},
      {"a package changed since", AfterCut::changes_the_package, true, 1, false},
      {"no validator to continue with", AfterCut::serves_the_rest, false, 0, false},
      {"a link that stays down", AfterCut::stays_down, true, 3, false},
      {"a server that is gone", AfterCut::is_gone, true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BreakingPackageServer server(package, {cut}, c.after, c.with_validator);
    const fs::path file = dir_ / "package.zip";
    fs::remove(file);
    std::vector<std::chrono::milliseconds> pauses;
    WrittenDigests written;

    const Outcome outcome =
        run_noting({server.url(), file.string(), {}, {}, Resumption::continue_file}, written,
                   DownloadTime{.pause = [&](std::chrono::milliseconds p) {
                     // The pause falls between the cut and the next request, so the server
                     // vanishes only after it has delivered the first part. Later pauses call this
                     // again, which does nothing to an empty optional.
                     if (c.after == AfterCut::is_gone) server.go_away();
                     pauses.push_back(p);
                   }});

    EXPECT_FALSE(outcome.ok);
    // When the server is gone the last attempt found nobody to talk to, and that failure is the
    // one reported. In the other cases the text is that of a body that broke off.
    EXPECT_EQ(outcome.payload, c.fails_to_send
                                   ? send_error(server.url())
                                   : "error decoding response body for url (" + server.url() + ")");
    EXPECT_EQ(read(file), package.substr(0, cut)) << "the partial file is left for a Retry";
    EXPECT_EQ(pauses.size(), c.continuations);
    const ContinuedProgress progress = follow(outcome.messages, package.size());
    EXPECT_EQ(progress.reached, cut);
    EXPECT_EQ(progress.announcements.size(), c.continuations);
    // Requests to a server that has gone do not reach the handler, so its log cannot be compared
    // with the number of attempts.
    if (c.after != AfterCut::is_gone) {
      EXPECT_EQ(server.seen().size(), 1 + c.continuations);
    }
  }
}

// The budget on a clock the test moves: (time since the previous question,
// whether the attempt that broke off had written bytes) and the pause answered.
TEST(ContinuationBudget, AFewContinuationsWithinAMinuteAfterPauseThatGrow) {
  using std::chrono::milliseconds;
  using Step = std::tuple<milliseconds, bool, std::optional<milliseconds>>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The times add up over the steps. In the third case the questions come at 0, 57000 and 59500
  // ms: the second pause ends at 59000, still inside the minute, but a third of 4000 would end at
  // 63500. In the last case the minute is over at 60000, and progress there starts again at 1000.
  const std::vector<Case> cases = {
      {"a break before any progress is not continued", {{0ms, false, std::nullopt}}},
      {"three continuations, then none",
       {{0ms, true, 1000ms},
        {1000ms, true, 2000ms},
        {2000ms, false, 4000ms},
        {4000ms, true, std::nullopt}}},
      {"none that would begin after the minute",
       {{0ms, true, 1000ms}, {57000ms, false, 2000ms}, {2500ms, false, std::nullopt}}},
      {"a link that stays down opens no new minute",
       {{0ms, true, 1000ms}, {30000ms, false, 2000ms}, {31000ms, false, std::nullopt}}},
      {"progress after the minute opens a new one",
       {{0ms, true, 1000ms},
        {10000ms, true, 2000ms},
        {5000ms, true, 4000ms},
        {45000ms, true, 1000ms},
        {1000ms, true, 2000ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point now{};
    ContinuationBudget budget([&] { return now; });
    for (const auto& [after, progressed, pause] : c.steps) {
      // The clock is moved before the question, so each step's time is the gap since the one
      // before it.
      now += after;
      EXPECT_EQ(budget.next(progressed), pause);
    }
  }
}

TEST_F(DownloadCommand, AFileAlreadyWholeIsNeitherContinuedNorFetchedAgain) {
  // A run that ended after the last byte (killed while installing) leaves the
  // whole package behind; the next asks for the range after it.
  const std::string package = sample_bytes((1 << 20) + 77);
  std::mutex mutex;
  std::vector<std::string> ranges;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/package", [&](const httplib::Request& req, httplib::Response& res) {
      const std::string range = req.get_header_value("Range");
      {
        std::lock_guard lock(mutex);
        ranges.push_back(range);
      }
      res.set_header("ETag", "\"v1\"");
      const_cast<httplib::Request&>(req).ranges.clear();
      if (range.empty()) return res.set_content(package, "application/zip");
      // The answer gives the package size, and the file already has that length, so the download
      // counts as done. In the resuming table the same status meets a shorter file, and there the
      // package is fetched again.
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(package.size()));
      res.set_content("Range Not Satisfiable", "text/plain");
    });
  });
  const fs::path file = dir_ / "package.zip";
  WrittenDigests written;
  const DownloadRequest first{
      server.url("/package"), file.string(), {}, {}, Resumption::note_validator};
  ASSERT_TRUE(run_noting(first, written).ok);

  // Same URL and path as before; only the wish to continue is new. The second request can
  // therefore use the validator noted by the first run.
  DownloadRequest again = first;
  again.resumption = Resumption::continue_file;
  const Outcome outcome = run_noting(again, written);

  ASSERT_TRUE(outcome.ok) << outcome.payload;
  EXPECT_EQ(read(file), package);
  EXPECT_EQ(noted_for(written, file), sha512_of(package));
  std::lock_guard lock(mutex);
  // Two requests and no third: the 416 settled the second call, and the package was not asked for
  // whole again.
  EXPECT_EQ(ranges,
            (std::vector<std::string>{"", "bytes=" + std::to_string(package.size()) + "-"}));
}

// The server holds the rest of the body back until the page has been told the
// rate is 0, or for a guard time that fails the test.
TEST_F(DownloadCommand, AStallIsReportedAsARateOfZeroWhileItLasts) {
  const std::string body = sample_bytes(256 * 1024);
  const std::size_t before_stall = 64 * 1024;
  std::mutex mutex;
  std::condition_variable changed;
  bool zero_seen = false;
  std::uint64_t written_when_zero = 0;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(body.data(), before_stall);
                                   std::unique_lock lock(mutex);
                                   // If the 30 seconds pass, the rest is sent all the same. The
                                   // download then succeeds and the missing report shows up below
                                   // as zero_seen being false, rather than as a hang.
                                   changed.wait_for(lock, 30s, [&] { return zero_seen; });
                                   return true;
                                 }
                                 sink.write(body.data() + offset, body.size() - offset);
                                 return true;
                               });
    });
  });
  WrittenDigests written;
  std::vector<ProgressMessage> messages;
  const fs::path file = dir_ / "stalls.bin";

  const Status downloaded = download(
      {server.url("/stalls"), file.string()}, ProxyConfig(),
      [&](const ProgressMessage& m) {
        messages.push_back(m);
        // No bytes together with a rate of 0 is the report of a stall; ordinary chunks leave here
        // without touching the shared flag.
        if (m.progress != 0 || m.transfer_speed != 0) return;
        std::lock_guard lock(mutex);
        // Kept for the first such report only. It must show the 65536 bytes sent before the stall,
        // with none of the rest, which the server is still holding.
        if (!zero_seen) written_when_zero = m.progress_total;
        zero_seen = true;
        changed.notify_all();
      },
      written);

  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  EXPECT_TRUE(zero_seen) << "no rate of 0 was reported during the stall";
  EXPECT_EQ(written_when_zero, before_stall);
  EXPECT_EQ(read(file), body);
  std::vector<Json> as_page_sees;
  for (const auto& m : messages) as_page_sees.push_back(progress_json(m));
  // This also checks that a message without bytes changed the rate, so the stall must not be
  // reported over and over while it lasts.
  expect_consistent(as_page_sees, body.size(), body.size());
}

// The meter on a clock the test moves: (time since the previous reading, bytes
// of the chunk) against the figure reported with that chunk.
TEST(TransferMeter, RateOverWindowsOfHalfASecond) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{};
  TransferMeter meter([&now] { return now; });
  struct Step {
    std::chrono::microseconds advance;
    std::uint64_t bytes;
    std::uint64_t rate;
  };
  // A window closes at the first reading that finds 500 ms or more, and integer division drops the
  // fraction. The first one holds 1000 + 5000 + 10000 + 1487 = 17487 bytes over 100 + 0 + 399 + 1
  // ms, so 34 * 1024 = 34816. The last holds three times 4096 bytes over 500 ms: 24 * 1024.
  const std::vector<Step> steps = {
      {100ms, 1000, 0},                 // the first window counts from the start
      {900us, 5000, 0},                 // under a millisecond: bytes, but no time
      {399500us, 10000, 0},             // 399 whole ms: 499 in the window
      {1ms, 1487, 17487 / 500 * 1024},  // 500 ms: 34 bytes/ms
      {10ms, 999, 34816},               // the figure holds in a new window
      {490ms, 1, 2 * 1024},             // 1000 bytes in 500 ms
      {2s, 1, 0},                       // one byte in 2000 ms rounds down to nothing
      {0us, 4096, 0},
      {0us, 4096, 0},
      {499ms, 4096, 0},
      {1ms, 0, 12288 / 500 * 1024},
  };
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now += steps[i].advance;
    total += steps[i].bytes;
    EXPECT_EQ(meter.record(steps[i].bytes), steps[i].rate) << "step " << i;
    // The total counts each piece at once, whether or not its window has closed.
    EXPECT_EQ(meter.total_bytes(), total) << "step " << i;
  }
}

// Between pieces the meter only looks at the clock; once a whole window has
// passed without a piece, the figure falls to what that window brought.
TEST(TransferMeter, AStallBringsTheRateDownWithinAWindow) {
  std::chrono::steady_clock::time_point now{};
  TransferMeter meter([&now] { return now; });
  now += 500ms;
  // 512000 bytes in 500 ms are 1024 bytes per millisecond, times 1024. The stall below needs a
  // rate above 0 to fall from.
  ASSERT_EQ(meter.record(1024 * 500), 1024u * 1024);
  struct Step {
    std::chrono::milliseconds advance;
    // What idle() returns: a new figure when the rate changed, or nullopt when there is nothing to
    // tell the page.
    std::optional<std::uint64_t> reported;
  };
  const std::vector<Step> steps = {
      {100ms, std::nullopt},  // a pause shorter than a window changes nothing
      {399ms, std::nullopt},
      {1ms, 0},                // a whole window without a byte
      {1000ms, std::nullopt},  // still nothing, and the figure is already 0
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now += steps[i].advance;
    EXPECT_EQ(meter.idle(), steps[i].reported) << "step " << i;
  }
  // Bytes again: the window they close counts from the last look.
  now += 500ms;
  // 1000 bytes over 500 ms give 2 * 1024. Had the last look, 1000 ms after the one before, not
  // begun a new window, the time would be 1500 ms and the rate would round down to 0.
  EXPECT_EQ(meter.record(1000), 2u * 1024);
  // A few bytes, then a stall: the window closes on them.
  now += 100ms;
  EXPECT_EQ(meter.record(6000), 2u * 1024);
  now += 500ms;
  // The 6000 bytes arrived 100 ms into this window and the stall adds 500, so they are spread over
  // 600 ms: 10 * 1024. idle() thus reports the bytes of the window it closes, and not simply 0.
  EXPECT_EQ(meter.idle(), 6000u / 600 * 1024);
  EXPECT_EQ(meter.total_bytes(), 1024u * 500 + 7000);
}

TEST(TransferMeter, ElapsedTimeIsKeptInWholeMillisecondsPerReading) {
  std::chrono::steady_clock::time_point now{};
  TransferMeter meter([&now] { return now; });
  std::uint64_t rate = 0;
  // 1000 readings 0.999 ms apart: 999 ms of time, but no whole millisecond in any.
  for (int i = 0; i < 1000; ++i) {
    // Each reading drops its fraction before adding, so 999 microseconds count as 0 ms and the
    // window stays open however often this repeats.
    now += 999us;
    rate = meter.record(1024);
  }
  EXPECT_EQ(rate, 0u);
  now += 500ms;
  // The first gap with whole milliseconds closes the window on everything gathered so far: 1024000
  // bytes over 500 ms make 2048 * 1024. The reading itself brings no bytes.
  EXPECT_EQ(meter.record(0), 1000u * 1024 / 500 * 1024);
}

// The download reads the meter's clock when the body starts and at every chunk.
TEST(DownloadMeter, ProgressCarriesTheRateOfTheInjectedClock) {
  const std::string body = sample_bytes(512 * 1024);
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  });
  test_support::TempFolder folder("download-meter");
  const DownloadRequest request{server.url("/file"), (folder.path() / "file").string(), {}, {}};
  struct Case {
    const char* label;
    std::chrono::milliseconds per_reading;
  };
  for (const Case& c : {Case{"frozen clock", 0ms}, Case{"a second per reading", 1000ms}}) {
    std::chrono::steady_clock::time_point now{};
    std::vector<ProgressMessage> messages;

    WrittenDigests written;
    Status downloaded = download(
        request, ProxyConfig(), [&](const ProgressMessage& m) { messages.push_back(m); }, written,
        DownloadTime{.now = [&] { return now += c.per_reading; }});

    ASSERT_TRUE(downloaded.ok()) << c.label << ": " << downloaded.error();
    // Without this check an empty list would let the loop below pass with nothing compared.
    ASSERT_FALSE(messages.empty()) << c.label;
    for (const auto& m : messages) {
      // Each chunk closes a window of exactly per_reading milliseconds.
      const std::uint64_t expected =
          c.per_reading.count() == 0 ? 0 : m.progress / c.per_reading.count() * 1024;
      // At a second per reading a chunk of 16384 bytes gives 16384 / 1000 = 16, so 16 * 1024. On
      // the frozen clock no window ever closes and the rate stays 0; that case is set apart above
      // to avoid dividing by zero.
      EXPECT_EQ(m.transfer_speed, expected) << c.label;
    }
  }
}

}  // namespace
}  // namespace installer
