#include "shell/facilities/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/curl_session.hpp"
#include "services/proxy_credentials.hpp"
#include "support/env_override.hpp"
#include "support/loopback_server.hpp"
#include "support/silent_port.hpp"
#include "support/squid_proxy.hpp"
#include "support/temp_folder.hpp"

namespace installer {
namespace {

namespace fs = std::filesystem;
using test_support::EnvOverride;
using test_support::LoopbackServer;

// The text expected when no usable response head was obtained. The tests pass the URL the caller
// asked for, not the hop that failed, so /to-dead is named even though the port behind its
// redirect refused. Failures of a proxy carry the same text with " through a proxy" after it.
std::string send_error(const std::string& url) {
  return "error sending request for url (" + url + ")";
}

// Names no method, so the tests built on it also rely on GET being the default of HttpRequest:
// their handlers are registered for GET.
Result<HttpResponse> get(const std::string& url, HttpHeaders headers = {}) {
  return http_fetch(HttpRequest{.url = url, .headers = std::move(headers)});
}

// A TCP socket bound to a free port on 127.0.0.1; the port is written to `port`.
int bind_loopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port. That is why getsockname
  // has to read the number back afterwards.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The order matters: the checks stop at the first failure, so bind is not tried without a socket
  // and the port is not asked for before there is one.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a socket on 127.0.0.1");
  }
  // The port arrives in network byte order. Port 8080 is the bytes 1F 90, which a little-endian
  // machine would read as 36895 without the conversion.
  port = ntohs(address.sin_port);
  // The caller owns the descriptor and has to close it: refused_port does so at once,
  // OneShotServer in its destructor.
  return fd;
}

// A port nothing listens on: bound once to learn a free number, then released.
int refused_port() {
  int port = 0;
  close(bind_loopback(port));
  return port;
}

// Answers a single connection with fixed bytes and keeps the request head it
// read: for exchanges httplib will not produce (no head at all, a body cut
// short, headers in a chosen order) and for seeing the request byte by byte.
class OneShotServer {
 public:
  // The thread starts last because serve reads listener_ and reply_. Since listen has already
  // succeeded by then, a client may connect as soon as the constructor returns: the kernel queues
  // the connection until serve accepts it.
  explicit OneShotServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = bind_loopback(port_);
    if (listen(listener_, 1) != 0) throw std::runtime_error("one-shot server: cannot listen");
    thread_ = std::thread([this] { serve(); });
  }
  // The listener is closed only after the join, because serve may still be using its descriptor
  // until then. The joinable check is needed since request_head may have joined the thread
  // already.
  ~OneShotServer() {
    shutdown(listener_, SHUT_RDWR);  // ends the wait when nobody came
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return "http://" + host_port() + path; }
  // The request head as received, once the exchange is over.
  std::string request_head() {
    // The join waits for the exchange to end and makes head_ readable without a lock. It also
    // means this may be called once per server: joining a second time throws. The cut keeps the
    // blank line and drops what was read of the body, so a POST of "data" ends in "\r\n\r\n" here.
    thread_.join();
    return head_.substr(0, head_.find("\r\n\r\n") + 4);
  }
  // Does not wait for the thread, unlike request_head, so it can be asked between requests while
  // the server is still listening.
  bool contacted() const { return contacted_; }

 private:
  // Limits each wait on its own: once for the connection, then once for every further piece of the
  // head. A client that never comes or stops halfway therefore ends the thread, and with it the
  // join, instead of hanging the test run.
  static constexpr int kWaitMs = 5000;

  void serve() {
    pollfd waiting{listener_, POLLIN, 0};
    // Waiting with poll rather than in accept is what gives the wait its limit. A shutdown from
    // the destructor also wakes it; accept then fails and the thread ends by the check below.
    if (poll(&waiting, 1, kWaitMs) != 1) return;
    const int peer = accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    // Set on connection, before a byte is read, so that a client which connects and sends nothing
    // counts as well. The tests that expect no contact depend on this.
    contacted_ = true;
    char buffer[4096];
    pollfd readable{peer, POLLIN, 0};
    // The whole of head_ is searched each time, so an end marker split over two reads is still
    // found. The loop also ends when the client falls silent or closes; the reply is sent in
    // either case.
    while (head_.find("\r\n\r\n") == std::string::npos && poll(&readable, 1, kWaitMs) == 1) {
      const ssize_t got = recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head_.append(buffer, static_cast<std::size_t>(got));
    }
    // An empty reply sends nothing, so the client sees its connection close without an answer.
    // MSG_NOSIGNAL keeps a client that has already gone from ending the whole test process with
    // SIGPIPE.
    send(peer, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    // Ending the connection here is what cuts a body short: after a promised Content-Length of
    // 100, the client learns that no more will come instead of waiting for the rest.
    shutdown(peer, SHUT_RDWR);
    close(peer);
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  // Written by the serving thread alone and read only after it was joined, so it has no lock.
  std::string head_;
  // Atomic because the test thread may read it while the serving thread sets it.
  std::atomic<bool> contacted_{false};
  std::thread thread_;
};

// httplib reports the peer's addresses among the request headers.
bool is_httplib_annotation(const std::string& name) {
  // Built on the first call. Handlers may call this from several server threads, and the language
  // guarantees that only one of them initialises the set.
  static const std::set<std::string> names = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                              "LOCAL_PORT"};
  return names.count(name) > 0;
}

// Returns the first match and compares names exactly, case included, so a test must spell a header
// as the server sent it. The marker for a missing header tells it apart from one with an empty
// value.
std::string header_value(const HttpHeaders& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

TEST(HttpFetch, GetSendsExactlyTheGivenHeadersAndReadsTheResponse) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string seen;
      for (const auto& [name, value] : req.headers) {
        if (!is_httplib_annotation(name)) seen += name + "=" + value + "\n";
      }
      res.set_header("X-Answer", "42");
      res.set_content(seen, "text/plain");
    });
  });

  // X-Zulu is given first but expected last, because the handler walks the headers by name. This
  // test therefore says nothing about their order on the wire, which the next one checks.
  auto response =
      get(server.url("/echo"), {{"X-Zulu", "last in name order"}, {"Accept", "application/json"}});

  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().status, 200);
  EXPECT_EQ(response.value().status_text, "OK");
  EXPECT_EQ(response.value().url, server.url("/echo"));
  EXPECT_EQ(header_value(response.value().headers, "X-Answer"), "42");
  EXPECT_EQ(header_value(response.value().headers, "Content-Type"), "text/plain");
  // httplib lists headers by name; nothing besides Host may have been added.
  EXPECT_EQ(response.value().body, "Accept=application/json\nHost=" + server.host_port() +
                                       "\nX-Zulu=last in name order\n");
}

TEST(HttpFetch, RequestAndResponseHeadersKeepTheirOrderOnTheWire) {
  // Two Set-Cookie headers with another between them would show a client that merges equal names
  // or groups them. OneShotServer is used because the bytes must leave in just this order and
  // without a reason phrase.
  OneShotServer server(
      "HTTP/1.1 200\r\nSet-Cookie: a=1\r\nX-Between: yes\r\nSet-Cookie: b=2\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\nok");

  // A body is what makes libcurl want to add a form Content-Type of its own.
  auto response = http_fetch(HttpRequest{
      .method = "POST",
      .url = server.url("/order"),
      .headers = {{"X-Second", "2"}, {"x-first", "1"}, {"X-Empty", ""}, {"X-Second", "again"}},
      .body = "data"});

  ASSERT_TRUE(response.ok()) << response.error();
  // The whole head is compared, so any added header fails the test. Names keep their case, the
  // repeated X-Second goes out twice in its places, and X-Empty is sent with no value, which
  // libcurl does only when asked in a special form, as it otherwise drops such a header. The
  // length 4 is that of "data".
  EXPECT_EQ(server.request_head(), "POST /order HTTP/1.1\r\nHost: " + server.host_port() +
                                       "\r\nX-Second: 2\r\nx-first: 1\r\nX-Empty:\r\nX-Second: "
                                       "again\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(response.value().status_text, "");  // the status line had no reason phrase
  EXPECT_EQ(response.value().headers, (HttpHeaders{{"Set-Cookie", "a=1"},
                                                   {"X-Between", "yes"},
                                                   {"Set-Cookie", "b=2"},
                                                   {"Content-Length", "2"},
                                                   {"Connection", "close"}}));
  EXPECT_EQ(response.value().body, "ok");
}

TEST(HttpFetch, AContentTypeTheCallerNamesGoesOutAsGivenAndAlone) {
  // libcurl would add a form type for the body unless the caller's header is
  // recognised as a content type, whatever the case of its name.
  for (const std::string name : {"Content-Type", "content-type", "CONTENT-TYPE"}) {
    // A fresh server for each spelling, since one answers a single connection and gives out its
    // request head once.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string body = R"({"event":"OpenApp"})";
    auto response = http_fetch(HttpRequest{.method = "POST",
                                           .url = server.url("/parse/error/"),
                                           .headers = {{name, "text/plain;charset=UTF-8"}},
                                           .body = body});

    ASSERT_TRUE(response.ok()) << name << ": " << response.error();
    // Comparing the complete head shows that there is one content type, spelled as given, and no
    // second one. The body is 19 bytes long, so the last header reads "Content-Length: 19".
    EXPECT_EQ(server.request_head(),
              "POST /parse/error/ HTTP/1.1\r\nHost: " + server.host_port() + "\r\n" + name +
                  ": text/plain;charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n")
        << name;
  }
}

TEST(HttpFetch, MethodsAndBodiesReachTheServer) {
  // Each handler answers "<method> <content-length or -> <body>".
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    // The dash keeps a request without the header apart from one that announces a length of 0.
    const std::string length =
        req.has_header("Content-Length") ? req.get_header_value("Content-Length") : "-";
    res.set_content(req.method + " " + length + " " + req.body, "text/plain");
  };
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/m", echo)
        .Post("/m", echo)
        .Put("/m", echo)
        .Patch("/m", echo)
        .Delete("/m", echo)
        .Options("/m", echo);
  });
  struct Case {
    std::string method;
    // Optional, because an empty body and no body differ on the wire: the POST with "" must
    // announce a length of 0, while the DELETE without a value must announce none.
    std::optional<std::string> body;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"POST", "a=1&b=2", "POST 7 a=1&b=2"},
      {"POST", "", "POST 0 "},
      {"PUT", "replace", "PUT 7 replace"},
      {"PATCH", "tweak", "PATCH 5 tweak"},
      {"DELETE", std::nullopt, "DELETE - "},
      {"OPTIONS", std::nullopt, "OPTIONS - "},
      // httplib does not read a GET body; its announced length shows it was sent.
      {"GET", "query body", "GET 10 "},
  };
  for (const auto& c : cases) {
    auto response =
        http_fetch(HttpRequest{.method = c.method, .url = server.url("/m"), .body = c.body});
    ASSERT_TRUE(response.ok()) << c.method << ": " << response.error();
    EXPECT_EQ(response.value().body, c.seen) << c.method;
  }
}

TEST(HttpFetch, MethodsThatAreNotTokensAreRefusedAndNothingIsSent) {
  // One server serves the whole test although it answers only once: the refused methods must not
  // use up its connection, which the valid request at the end then takes. That last exchange also
  // proves that the server could have been reached all along. All the refusals have to fit into
  // its wait of five seconds.
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::string url = server.url("/m");
  const struct {
    const char* name;
    // A std::string with an explicit length where needed: built from a plain literal, the method
    // with the NUL would end at "GET" and be valid.
    std::string method;
    // The method as the error text shows it. Control bytes appear as \x and two hex digits, so a
    // carriage return becomes \x0d and the text stays on one line; the two bytes of the accented
    // letter come through unchanged.
    std::string shown;
  } cases[] = {
      {"request line and headers smuggled in",
       "GET /injected HTTP/1.1\r\nX-Injected: yes\r\nX-Pad:",
       "GET /injected HTTP/1.1\\x0d\\x0aX-Injected: yes\\x0d\\x0aX-Pad:"},
      {"a space", "GET /", "GET /"},
      {"empty", "", ""},
      {"a NUL", std::string("GET\0X", 5), "GET\\x00X"},
      {"a separator", "GET(", "GET("},
      {"a bare line feed", "GET\n", "GET\\x0a"},
      {"not ASCII", "G\xc3\x89T", "G\xc3\x89T"},
  };
  for (const auto& c : cases) {
    auto response = http_fetch(HttpRequest{.method = c.method, .url = url});
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_EQ(response.error(), "invalid HTTP method \"" + c.shown + "\" for url (" + url + ")")
        << c.name;
    // Checked after each case rather than once at the end, so that a failure names the method that
    // got through.
    EXPECT_FALSE(server.contacted()) << c.name;
  }
  // Any token goes out as written.
  auto custom = http_fetch(HttpRequest{.method = "PROPFIND", .url = url});
  ASSERT_TRUE(custom.ok()) << custom.error();
  // The 21 characters are the request line and its carriage return: 8 for PROPFIND, 3 for the
  // space and /m, 9 for the space and HTTP/1.1, and 1 more. Ending on the return shows that
  // nothing follows the version.
  EXPECT_EQ(server.request_head().substr(0, 21), "PROPFIND /m HTTP/1.1\r");
}

TEST(HttpFetch, BodiesAboveTheLimitAreRefused) {
  // The error text below puts the limit at 33554432 bytes, which is 32 MiB. One body has exactly
  // that size and the other a single byte more, so a comparison that is off by one fails on one
  // side or the other.
  const std::string at_limit(kMaxFetchBodyBytes, 'b');
  const std::string over_limit = at_limit + "x";
  // Makes a handler that sends a body without declaring its length, so the client cannot refuse by
  // the header and has to count what arrives. The inner functions keep only a reference to the
  // body, which must therefore outlive the server.
  auto chunked = [](const std::string& body) {
    return [&body](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [&body](std::size_t offset, httplib::DataSink& sink) {
            // Sends 1 MiB at a time and then what is left. For the body over the limit, the last
            // call comes at offset 33554432 and sends one byte.
            const std::size_t piece = std::min<std::size_t>(1 << 20, body.size() - offset);
            // A failed write means that the client has hung up. Returning false ends the answer,
            // which is the expected end for a body over the limit.
            if (!sink.write(body.data() + offset, piece)) return false;
            // Without a declared length the client knows the end only from the closing chunk,
            // which this call sends.
            if (offset + piece == body.size()) sink.done();
            return true;
          });
    };
  };
  const std::string block(1 << 20, 'e');
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/declared/at-limit", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(at_limit, "application/octet-stream");
    });
    s.Get("/declared/over-limit", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(over_limit, "application/octet-stream");
    });
    s.Get("/chunked/at-limit", chunked(at_limit));
    s.Get("/chunked/over-limit", chunked(over_limit));
    // Never ends by itself: only a client that stops reading ends it.
    s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [&block](std::size_t, httplib::DataSink& sink) {
                                         // The result of the write is the only way out: it turns
                                         // false once the client has closed the connection, and
                                         // httplib then gives up the answer.
                                         return sink.write(block.data(), block.size());
                                       });
    });
  });
  const struct {
    std::string method;
    std::string path;
    bool ok;
    // Looked at only for the cases that succeed; the refused ones have no response to measure.
    std::size_t body_size;
  } cases[] = {
      {"GET", "/declared/at-limit", true, kMaxFetchBodyBytes},
      {"GET", "/chunked/at-limit", true, kMaxFetchBodyBytes},
      {"GET", "/declared/over-limit", false, 0},
      {"GET", "/chunked/over-limit", false, 0},
      {"GET", "/endless", false, 0},
      // The length a HEAD answer declares comes with no body.
      {"HEAD", "/declared/over-limit", true, 0},
  };
  for (const auto& c : cases) {
    const std::string url = server.url(c.path);
    auto response = http_fetch(HttpRequest{.method = c.method, .url = url});
    // The outcome is asserted before the response is touched, because value() and error() each fit
    // only one of the two outcomes.
    ASSERT_EQ(response.ok(), c.ok) << c.method << " " << c.path;
    if (c.ok) {
      EXPECT_EQ(response.value().body.size(), c.body_size) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(response.error(), "response body larger than 33554432 bytes for url (" + url + ")")
          << c.path;
    }
  }
}

TEST(HttpFetch, HeadReturnsTheHeadWithoutWaitingForABody) {
  LoopbackServer server([](httplib::Server& s) {
    // httplib answers HEAD with the handler for GET, sending the head with its length of 5 but no
    // body. A client that took that length at its word would wait for five bytes that never come.
    s.Get("/doc", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("12345", "text/plain");
    });
  });

  auto response = http_fetch(HttpRequest{.method = "HEAD", .url = server.url("/doc")});

  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().status, 200);
  EXPECT_EQ(header_value(response.value().headers, "Content-Length"), "5");
  EXPECT_EQ(response.value().body, "");
}

TEST(HttpFetch, ErrorStatusesAreResponses) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("it broke", "text/plain");
    });
  });

  // No handler is registered for this path, so httplib makes up the 404 itself. For http_fetch a
  // status of 400 or more is still a successful exchange, whereas the transfer functions further
  // down turn it into an error.
  auto missing = get(server.url("/missing"));
  auto broken = get(server.url("/broken"));

  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing.value().status, 404);
  EXPECT_EQ(missing.value().status_text, "Not Found");
  ASSERT_TRUE(broken.ok()) << broken.error();
  EXPECT_EQ(broken.value().status, 500);
  EXPECT_EQ(broken.value().status_text, "Internal Server Error");
  EXPECT_EQ(broken.value().body, "it broke");
}

TEST(HttpFetch, BinaryBodiesKeepEveryByte) {
  LoopbackServer server([](httplib::Server& s) {
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/octet-stream");
    });
  });
  std::string bytes;
  // Every byte value occurs twice, from 0 to 255 and again. The very first byte is a NUL, so
  // treating the body as a C string anywhere on the way would leave nothing of it.
  for (int i = 0; i < 512; ++i) bytes.push_back(static_cast<char>(i % 256));

  auto response =
      http_fetch(HttpRequest{.method = "POST", .url = server.url("/echo"), .body = bytes});

  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().body, bytes);
}

TEST(HttpFetch, FollowsRedirectsAndReportsTheFinalResponse) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/first", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/second", 301);
    });
    s.Get("/second", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Hop", "second");
      res.set_redirect("/final?done=1", 302);
    });
    s.Get("/final", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("arrived", "text/plain");
    });
  });

  // Two hops are followed: /first answers 301 to /second, which answers 302 to /final?done=1. Both
  // give a path without a host, so the client has to complete it from the URL it is on.
  auto response = get(server.url("/first"));

  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().status, 200);
  // The URL is that of the last hop with its query, not the one asked for. The two absent headers
  // below show that nothing from the hops in between is mixed into the final response.
  EXPECT_EQ(response.value().url, server.url("/final?done=1"));
  EXPECT_EQ(response.value().body, "arrived");
  EXPECT_EQ(header_value(response.value().headers, "X-Hop"), "<absent>");
  EXPECT_EQ(header_value(response.value().headers, "Location"), "<absent>");
}

TEST(HttpFetch, RedirectsThatCannotBeFollowedFailToSend) {
  const int dead = refused_port();
  // Listens where the ftp redirect points, so that following it would be noticed. It is declared
  // before the server because a handler refers to it.
  OneShotServer ftp("");
  LoopbackServer server([&](httplib::Server& s) {
    // Redirects to itself without end, so the request finishes only because the client limits the
    // number of hops.
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/to-ftp", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://" + ftp.host_port() + "/");
    });
    s.Get("/to-dead", [dead](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(dead) + "/");
    });
  });

  for (const std::string path : {"/loop", "/to-ftp", "/to-dead"}) {
    auto response = get(server.url(path));
    ASSERT_FALSE(response.ok()) << path;
    // All three name the URL first asked for. The caller does not learn which hop failed, or where
    // it pointed.
    EXPECT_EQ(response.error(), send_error(server.url(path)));
  }
  EXPECT_FALSE(ftp.contacted());  // a redirect may not leave http and https
}

TEST(HttpScope, OnlyHttpAndHttpsUrlsAreRequested) {
  // No server is started, as these have to be refused by their text alone. The last one has an
  // allowed scheme but no host. The message repeats the URL as given, so the empty one ends in
  // "for url ()".
  for (const std::string url : {"file:///etc/passwd", "ftp://x", "", "javascript:alert(1)",
                                "data:text/plain,hi", "not a url", "http://"}) {
    auto response = get(url);
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_EQ(response.error(), "url not allowed (only http and https) for url (" + url + ")");
  }
}

TEST(HttpScope, SchemeMatchesWhateverItsCase) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hi", "text/plain");
    });
  });

  // Schemes are compared without regard to case, so this must pass the check that refuses the URLs
  // of the test above.
  auto response = get("HTTP://" + server.host_port() + "/");

  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().body, "hi");
}

TEST(HttpSendFailure, NamesTheRequestedUrl) {
  OneShotServer hangs_up("");
  LoopbackServer plain([](httplib::Server&) {});
  // Each fails at a different stage before a response head: connecting, closing without an answer,
  // the TLS handshake and the name lookup. The caller gets one text for all of them. The name
  // ending in .invalid belongs to a domain reserved never to resolve.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(refused_port()) + "/refused",
      "http://localhost/without-port",  // nothing listens on 80 here: accepted, then refused
      hangs_up.url("/no-head"),
      "https://" + plain.host_port() + "/tls-to-plain-http",
      "http://host.invalid/unresolvable",
  };
  for (const auto& url : urls) {
    auto response = get(url);
    ASSERT_FALSE(response.ok()) << url;
    EXPECT_EQ(response.error(), send_error(url));
  }
}

TEST(HttpFetch, BodyCutShortAfterTheHeadIsADecodingError) {
  // The head promises 100 bytes and 14 follow. Because a head did arrive, the error is about the
  // body and differs from the send error that a connection closed without any reply gives.
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this much");

  auto response = get(server.url("/short"));

  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(),
            "error decoding response body for url (" + server.url("/short") + ")");
}

// Only a failing network may be met by asking again: a stall or a time limit,
// a cancellation and the caller's own failure are not the link's doing.
TEST(CurlSession, TellsALinkThatFailedFromEveryOtherEnd) {
  LoopbackServer slow([](httplib::Server& s) {
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         // One byte every 50 ms up to 100 makes an answer of about
                                         // five seconds, long enough for the 200 ms limit, the
                                         // cancellation or the failing callback to end it first.
                                         // Asking whether the sink is writable stops the handler
                                         // once the client has left.
                                         if (offset >= 100 || !sink.is_writable()) return false;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                         return sink.write("x", 1);
                                       });
    });
    s.Get("/whole", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("all of it", "text/plain");
    });
  });
  OneShotServer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this much");
  OneShotServer hangs_up("");
  struct Case {
    const char* name;
    std::string url;
    long time_limit_ms;
    bool cancel;
    bool sink_fails;
    // What link_failed() has to say after the run. It is not the opposite of success: the whole
    // answer expects false, and so do the three failures that the caller or a limit brought about.
    bool link_failed;
  };
  const std::vector<Case> cases = {
      {"a body cut short", cut_short.url("/short"), 0, false, false, true},
      {"a connection closed before any answer", hangs_up.url("/none"), 0, false, false, true},
      {"a refused connection", "http://127.0.0.1:" + std::to_string(refused_port()) + "/", 0, false,
       false, true},
      {"a whole answer", slow.url("/whole"), 0, false, false, false},
      {"the time limit", slow.url("/slow"), 200, false, false, false},
      {"a cancellation", slow.url("/slow"), 0, true, false, false},
      {"the caller's own failure", slow.url("/slow"), 0, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the session opens, so this covers a request that is cancelled from the start;
    // CancellationStopsASlowBody covers one cancelled on the way.
    auto cancelled = std::make_shared<std::atomic<bool>>(c.cancel);
    // The second argument receives each piece of the body, and a failed Status from it has to end
    // the run. That is how the case of the caller's own failure comes about, although the server
    // is sending normally.
    auto opened = CurlSession::open(
        SessionRequest{.url = c.url, .cancelled = cancelled, .time_limit_ms = c.time_limit_ms},
        [&](const CurlSession&, std::string_view) -> Status {
          return c.sink_fails ? fail("no room") : done();
        });
    ASSERT_TRUE(opened.ok());
    const Status ran = opened.value()->run();
    // Only the whole answer may succeed. Checking this as well keeps a failure that went unnoticed
    // from passing as one that merely was not the link's.
    EXPECT_EQ(ran.ok(), c.url == slow.url("/whole"));
    EXPECT_EQ(opened.value()->link_failed(), c.link_failed);
  }
}

TEST(HttpFetch, CancellationStopsASlowBody) {
  constexpr int kChunks = 500;  // 10 s of body if nothing stops it
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= kChunks || !sink.is_writable()) return false;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         return sink.write("x", 1);
                                       });
    });
  });
  // The flag is shared between the request and the thread that sets it. The thread holds its own
  // copy of the pointer, so the flag lives until both are done with it.
  HttpRequest request{.url = server.url("/slow"),
                      .cancelled = std::make_shared<std::atomic<bool>>(false)};
  std::thread canceller([flag = request.cancelled] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    *flag = true;
  });

  const auto start = std::chrono::steady_clock::now();
  auto response = http_fetch(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();

  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "request cancelled");
  // The flag is set after 0.2 s and the full body would take 10 s. Three seconds lie far enough
  // from both that a slow machine passes and a request that ignores the flag does not.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(HttpFetch, ConcurrentRequestsEachGetTheirOwnAnswer) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/n", [](const httplib::Request& req, httplib::Response& res) {
      // Holds each answer back a little, so that the requests overlap instead of finishing one
      // after the other.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      res.set_content(req.get_param_value("i"), "text/plain");
    });
  });
  constexpr int kThreads = 4;  // within httplib's listen backlog, so no SYN is dropped and retried
  // Sized beforehand, so that each thread writes an element of its own and the vector never moves.
  // That is why no lock is needed.
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, since the loop changes its variable while the threads are
    // already running.
    threads.emplace_back([&, i] {
      auto response = get(server.url("/n?i=" + std::to_string(i)));
      // A failure is stored in place of the body, so the comparison after the joins reports its
      // text on the test thread.
      answers[i] = response.ok() ? response.value().body : response.error();
    });
  }
  for (auto& thread : threads) thread.join();

  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(answers[i], std::to_string(i));
}

TEST(HttpProxy, ExplicitProxyCarriesTheRequest) {
  // Guards the two strings below, which a handler writes on a server thread and the test reads on
  // its own.
  std::mutex mutex;
  std::string seen_target;
  std::string seen_host;
  LoopbackServer proxy([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen_target = req.target;
      seen_host = req.get_header_value("Host");
      res.set_content("via proxy", "text/plain");
    });
  });
  // The explicit proxy replaces the environment's settings, bypass list included.
  EnvOverride environment(
      {{"http_proxy", "http://127.0.0.1:9"}, {"no_proxy", "*"}, {"NO_PROXY", "*"}});

  // The upstream host cannot be resolved, so an answer can only have come through the proxy given
  // here. The environment names a dead end and bypasses every host, and either setting would make
  // the request fail if it were used.
  auto response =
      http_fetch(HttpRequest{.url = "http://upstream.invalid:8080/file?x=1",
                             .proxy = ExplicitProxy{.url = proxy.base_url(), .no_proxy = ""}});

  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().body, "via proxy");
  std::lock_guard lock(mutex);
  // A proxy is sent the full URL as the request target, not only the path, because it has to learn
  // the destination from it. The Host header still names the upstream server with its port.
  EXPECT_EQ(seen_target, "http://upstream.invalid:8080/file?x=1");
  EXPECT_EQ(seen_host, "upstream.invalid:8080");
}

TEST(HttpProxy, DeadProxyFailsToSend) {
  const std::string url = "http://upstream.invalid/file";

  auto response = http_fetch(HttpRequest{
      .url = url,
      .proxy = ExplicitProxy{.url = "http://127.0.0.1:" + std::to_string(refused_port())}});

  ASSERT_FALSE(response.ok());
  // Said, so that the page repeats the request without a proxy only when one took part.
  EXPECT_EQ(response.error(), send_error(url) + " through a proxy");
}

TEST(HttpProxy, HostsOnTheBypassListGoDirect) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/direct", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
  });

  auto response = http_fetch(HttpRequest{
      .url = server.url("/direct"),
      .proxy = ExplicitProxy{.url = "http://127.0.0.1:" + std::to_string(refused_port()),
                             .no_proxy = "example.invalid,127.0.0.1"}});

  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().body, "direct");
}

// A server behind the office proxy: answers what it was sent, with the method.
LoopbackServer echo_server() {
  // The server is built directly in the caller's variable, without a copy or a move. A GET has no
  // body, so its answer is "GET " with the space at the end, which the tests compare exactly.
  return LoopbackServer([](httplib::Server& s) {
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
  });
}

TEST(HttpProxySignIn, EveryProxySchemeIsAnsweredWithTheCredentialsOfItsUrl) {
  using SignIn = test_support::SquidProxy::SignIn;
  const LoopbackServer server = echo_server();
  const std::string right =
      std::string(test_support::kSquidUser) + ":" + test_support::kSquidPassword;
  const std::string wrong = std::string(test_support::kSquidUser) + ":wrong";
  struct Case {
    SignIn sign_in;
    std::string userinfo;
    bool admitted;
  };
  for (const Case& c : {Case{SignIn::basic, right, true}, Case{SignIn::digest, right, true},
                        Case{SignIn::basic, wrong, false}, Case{SignIn::digest, wrong, false},
                        Case{SignIn::basic, "", false}, Case{SignIn::digest, "", false}}) {
    // The scheme is fixed when the proxy is built, so every case starts one of its own. Its URL
    // carries the user information to try; the empty one stands for a URL without a sign-in.
    const test_support::SquidProxy proxy(c.sign_in);
    SCOPED_TRACE(proxy.url(c.userinfo));
    ProxyCredentials::shared().clear();  // only the URL's sign-in counts here
    // POST is tried as well because its body has to reach the server after the proxy has first
    // turned the request away; GET has nothing to send again.
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      const std::string url = server.url("/echo");
      std::string streamed;
      // This form hands the body over piece by piece. Collecting the pieces shows whether anything
      // of the proxy's 407 page slipped through before the real answer.
      auto response = http_fetch(
          HttpRequest{.method = method,
                      .url = url,
                      .body = std::string(method) == "POST" ? std::optional<std::string>("event")
                                                            : std::nullopt,
                      .proxy = ExplicitProxy{.url = proxy.url(c.userinfo)}},
          [&streamed](std::string_view piece) { streamed.append(piece); });
      if (c.admitted) {
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response.value().status, 200);
        // The proxy's challenge came first; its page is not part of the answer.
        EXPECT_EQ(streamed, std::string(method) == "POST" ? "POST event" : "GET ");
      } else {
        ASSERT_FALSE(response.ok());
        // Named without the credentials, and not a send failure the page
        // would repeat without the proxy.
        EXPECT_EQ(response.error(), "proxy authentication failed at " + proxy.address() +
                                        " (status 407) for url (" + url + ")");
      }
    }
  }
}

TEST(HttpProxySignIn, TransfersSignInToo) {
  const test_support::SquidProxy proxy(test_support::SquidProxy::SignIn::digest);
  const LoopbackServer server = echo_server();
  const test_support::TempFolder folder("proxy-upload");
  const fs::path file = folder.path() / "log.txt";
  // The stream is a temporary, so the text is written out and the file closed at the end of this
  // statement, before the upload opens it.
  std::ofstream(file) << "the failure log";
  EnvOverride environment({{"http_proxy", proxy.url(std::string(test_support::kSquidUser) + ":" +
                                                    test_support::kSquidPassword)},
                           {"HTTP_PROXY", std::nullopt},
                           {"no_proxy", std::nullopt},
                           {"NO_PROXY", std::nullopt}});

  auto answer = transfer_upload(server.url("/echo"), file.string(), {}, {}, nullptr);

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), "POST the failure log");
}

// Without a sign-in the proxy takes, the user is asked, once per proxy and
// run; the answer serves every later request to that proxy, the web view's
// included (through the same store).
class AskingForASignIn : public ::testing::Test {
 protected:
  // The store outlives each test, so a sign-in left by an earlier one would answer the proxy
  // without asking the user.
  AskingForASignIn() { ProxyCredentials::shared().clear(); }
  ~AskingForASignIn() override {
    // The prompt refers to this fixture, so it has to be taken out of the store before the fixture
    // is gone.
    ProxyCredentials::shared().set_prompt(nullptr);
    ProxyCredentials::shared().clear();
  }

  void answer_prompts_with(std::optional<ProxyCredential> answer) {
    // Notes which proxy was asked about and gives the fixed answer, where no value stands for a
    // cancelled prompt. The answer is captured by value because the prompt is called long after
    // this method has returned.
    ProxyCredentials::shared().set_prompt([this, answer](const std::string& proxy) {
      std::lock_guard lock(mutex_);
      asked_.push_back(proxy);
      return answer;
    });
  }
  std::vector<std::string> asked() {
    // Returns a copy made under the lock, so the caller can compare it while a prompt could still
    // add to the list.
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::mutex mutex_;
  std::vector<std::string> asked_;
};

TEST_F(AskingForASignIn, TheUsersAnswerServesTheRestOfTheRun) {
  const test_support::SquidProxy proxy(test_support::SquidProxy::SignIn::digest);
  const LoopbackServer server = echo_server();
  answer_prompts_with(ProxyCredential{test_support::kSquidUser, test_support::kSquidPassword});

  // The URL carries no sign-in, so the first request has to ask. The second must succeed with the
  // stored answer, which the single entry in asked() confirms.
  for (int request = 0; request < 2; ++request) {
    auto response = http_fetch(
        HttpRequest{.url = server.url("/echo"), .proxy = ExplicitProxy{.url = proxy.url()}});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response.value().body, "GET ");
  }

  EXPECT_EQ(asked(), std::vector<std::string>{proxy.address()});
  // The store is searched by the same address that the prompt was given, so code that shares the
  // store can find the answer by it.
  const auto shared = ProxyCredentials::shared().find(proxy.address());
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->user, test_support::kSquidUser);
}

TEST_F(AskingForASignIn, CancelFailsWithTheProxyNamedAndIsNotAskedAgain) {
  const test_support::SquidProxy proxy(test_support::SquidProxy::SignIn::basic);
  const LoopbackServer server = echo_server();
  answer_prompts_with(std::nullopt);
  const std::string url = server.url("/echo");

  // The second round checks that the refusal is remembered: it fails with the same text, yet the
  // prompt has still been called only once.
  for (int request = 0; request < 2; ++request) {
    auto response = http_fetch(HttpRequest{.url = url, .proxy = ExplicitProxy{.url = proxy.url()}});
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), "proxy authentication failed at " + proxy.address() +
                                    " (status 407) for url (" + url + ")");
  }
  EXPECT_EQ(asked(), std::vector<std::string>{proxy.address()});
}

// The page repeats a request without the proxy only when its text ends in
// " through a proxy": when the proxy failed, not when the server behind it did.
TEST(HttpProxy, OnlyTheProxysOwnFailureIsSaidToBeThroughAProxy) {
  const test_support::SquidProxy proxy;
  const test_support::SilentPort silent;
  const std::string silent_tls = "https" + silent.url("/latest.yml").substr(4);
  // Nothing listens there, so the proxy cannot open the tunnel and says so itself. This counts as
  // a failure of the proxy, although the proxy is alive.
  const std::string refused_tls = "https://127.0.0.1:" + std::to_string(refused_port()) + "/";
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(refused_port());
  struct Case {
    std::string what;
    std::string proxy;
    std::string url;
    bool proxy_failed;
  };
  for (const Case& c : {
           Case{"server silent behind the proxy", proxy.url(), silent.url("/latest.yml"), false},
           Case{"server silent through a tunnel", proxy.url(), silent_tls, false},
           Case{"the proxy refuses the tunnel", proxy.url(), refused_tls, true},
           Case{"the proxy is not there", dead_proxy, silent.url("/latest.yml"), true},
       }) {
    SCOPED_TRACE(c.what);
    // The time limit is what ends the two silent cases; without one the client would go on waiting
    // for an answer that never comes. The other two fail before it matters.
    auto response = http_fetch(
        HttpRequest{.url = c.url, .proxy = ExplicitProxy{.url = c.proxy}, .time_limit_ms = 1500});

    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), send_error(c.url) + (c.proxy_failed ? " through a proxy" : ""));
  }
}

class HttpTransfer : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as an empty string, so the tests that care about its
  // existence ask the file system separately.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are on file by the
    // time the path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }

  // Has to stay above dir_, which is a reference into it: members are initialised in the order of
  // their declaration.
  test_support::TempFolder folder_{"http-transfer"};
  const fs::path& dir_ = folder_.path();
};

// The same bytes on every run. As 7 and 256 share no factor, all 256 values occur before the
// pattern repeats (index 37 gives 259 % 256 = 3), and a lost byte shifts everything after it.
std::string sample_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) % 256);
  return bytes;
}

TEST_F(HttpTransfer, DownloadWritesTheFileAndReportsProgressPerChunk) {
  // More than one read from the connection can bring: progress comes more than once.
  const std::string content = sample_bytes(1024 * 1024 + 17);
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request& req, httplib::Response& res) {
      // Without the header the body is a different one, so comparing the file also proves that the
      // header was sent.
      res.set_content(req.get_header_value("X-Token") == "t" ? content : "wrong token",
                      "application/octet-stream");
    });
  });
  std::vector<TransferProgress> calls;

  Status downloaded =
      transfer_download(server.url("/big"), (dir_ / "big.bin").string(), {{"X-Token", "t"}}, {},
                        [&](TransferProgress p) { calls.push_back(p); });

  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  EXPECT_EQ(read(dir_ / "big.bin"), content);
  // Progress has to be the running total, not the size of the latest piece: it rises with every
  // call and ends at the full size. The total stays the same throughout, as the declared length is
  // known from the first piece on.
  ASSERT_GT(calls.size(), 1u);
  for (std::size_t i = 1; i < calls.size(); ++i)
    EXPECT_GT(calls[i].progress, calls[i - 1].progress);
  for (const auto& call : calls) EXPECT_EQ(call.total, content.size());
  EXPECT_EQ(calls.back().progress, content.size());
}

TEST_F(HttpTransfer, DownloadOfAnEmptyBodyCreatesAnEmptyFile) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/plain");
    });
  });

  // With an empty body no piece ever arrives, so the file must not depend on a first write to be
  // created. The null progress callback is allowed and means that nobody listens.
  Status downloaded =
      transfer_download(server.url("/empty"), (dir_ / "empty").string(), {}, {}, nullptr);

  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  EXPECT_TRUE(fs::exists(dir_ / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
}

TEST_F(HttpTransfer, FailedDownloadLeavesNoFile) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/fails", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("server says no", "text/plain");
    });
  });
  OneShotServer cut_short("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes!");
  const std::string file = (dir_ / "out.bin").string();
  int progress_calls = 0;
  auto count = [&](TransferProgress) { ++progress_calls; };

  // Both downloads aim at the same path, so the file is looked for after each one; checked only at
  // the end, a file left by the first could be hidden by the second cleaning up.
  Status refused = transfer_download(server.url("/fails"), file, {}, {}, count);
  EXPECT_FALSE(fs::exists(file));
  Status partial = transfer_download(cut_short.url("/short"), file, {}, {}, count);
  EXPECT_FALSE(fs::exists(file));

  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "request failed with status code 500: server says no");
  // The count covers both downloads. The body of the 500 answer goes into the error text and must
  // not be reported as progress.
  EXPECT_EQ(progress_calls, 1);  // the ten bytes that did arrive
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error(),
            "error decoding response body for url (" + cut_short.url("/short") + ")");
}

TEST_F(HttpTransfer, DownloadFailuresUseTheSharedTexts) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("data", "text/plain");
    });
  });
  const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port()) + "/file";

  // The URL itself is good, so only the missing folder can fail here. The text carries the
  // system's error number, and UploadFailures expects the same text for a file that is not there.
  Status into_missing_folder = transfer_download(
      server.url("/file"), (dir_ / "no-such-folder" / "f").string(), {}, {}, nullptr);
  Status out_of_scope =
      transfer_download("file:///etc/hostname", (dir_ / "f").string(), {}, {}, nullptr);
  Status unreachable = transfer_download(refused, (dir_ / "f").string(), {}, {}, nullptr);

  ASSERT_FALSE(into_missing_folder.ok());
  EXPECT_EQ(into_missing_folder.error(), "No such file or directory (os error 2)");
  ASSERT_FALSE(out_of_scope.ok());
  EXPECT_EQ(out_of_scope.error(),
            "url not allowed (only http and https) for url (file:///etc/hostname)");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error(), send_error(refused));
  // Neither the refused scheme nor the refused connection may leave an empty file behind, although
  // both were given a path that could have been created.
  EXPECT_FALSE(fs::exists(dir_ / "f"));
}

TEST_F(HttpTransfer, UploadPostsTheFileBytes) {
  const std::string content = sample_bytes(100 * 1024);
  std::mutex mutex;
  std::string received;
  std::string received_token;
  LoopbackServer server([&](httplib::Server& s) {
    s.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      received = req.body;
      received_token = req.get_header_value("X-Token");
      res.set_content("stored " + std::to_string(req.body.size()), "text/plain");
    });
  });
  const fs::path file = write("payload.bin", content);
  std::vector<TransferProgress> calls;

  auto answer = transfer_upload(server.url("/upload"), file.string(), {{"X-Token", "t"}}, {},
                                [&](TransferProgress p) { calls.push_back(p); });

  ASSERT_TRUE(answer.ok()) << answer.error();
  // The result of an upload is the body of the answer, here "stored 102400" for the 100 KiB sent.
  EXPECT_EQ(answer.value(), "stored " + std::to_string(content.size()));
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, content);
  EXPECT_EQ(received_token, "t");
  ASSERT_FALSE(calls.empty());
  // Only the last call is checked, since how many come depends on how the bytes are split up on
  // the way. It has to report the full size, both as sent and as total.
  EXPECT_EQ(calls.back().progress, content.size());
  EXPECT_EQ(calls.back().total, content.size());
}

TEST_F(HttpTransfer, UploadFailures) {
  LoopbackServer server([](httplib::Server& s) {
    s.Post("/upload", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content("not yours", "text/plain");
    });
  });
  const std::string existing = write("payload.bin", "abc").string();
  struct Case {
    std::string url;
    std::string file;
    std::string error;
  };
  // Each case has a single thing wrong. The existing file is used with the 403 and with the ftp
  // URL, so neither can fail for want of a file, and the two bad paths go to a URL that is
  // allowed. A directory has to be told apart from a missing file, by error 21 rather than 2.
  const std::vector<Case> cases = {
      {server.url("/upload"), existing, "request failed with status code 403: not yours"},
      {server.url("/upload"), (dir_ / "missing.bin").string(),
       "No such file or directory (os error 2)"},
      {server.url("/upload"), dir_.string(), "Is a directory (os error 21)"},
      {"ftp://x/upload", existing,
       "url not allowed (only http and https) for url (ftp://x/upload)"},
  };
  for (const auto& c : cases) {
    auto answer = transfer_upload(c.url, c.file, {}, {}, nullptr);
    ASSERT_FALSE(answer.ok()) << c.file;
    EXPECT_EQ(answer.error(), c.error);
  }
}

}  // namespace
}  // namespace installer
