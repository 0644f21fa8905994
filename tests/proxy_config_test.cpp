#include "services/proxy_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge/command_dispatcher.hpp"
#include "shell/bridge/command_table.hpp"
#include "shell/facilities/http_client.hpp"
#include "support/call_recorder.hpp"
#include "support/env_override.hpp"
#include "support/loopback_server.hpp"

namespace installer {
namespace {

using test_support::EnvOverride;
using test_support::LoopbackServer;
using Variables = std::map<std::string, std::string>;

Environment environment_of(const Variables& variables) {
  return [variables](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// A system resolver that answers the same proxies for every URL.
OsProxySource answering(std::vector<std::string> proxies) {
  return [proxies](const std::string&) { return proxies; };
}

// One that answers for secure URLs only, as a desktop with only a secure web proxy does.
OsProxySource answering_secure(std::vector<std::string> proxies) {
  return [proxies](const std::string& url) {
    return url.starts_with("https:") ? proxies : std::vector<std::string>{kDirectRoute};
  };
}

// Every variable the configuration reads, unset, so that the machine's own
// settings cannot leak into a test that goes through the real environment.
EnvOverride clean_proxy_environment() {
  return EnvOverride({{"ALL_PROXY", std::nullopt},
                      {"all_proxy", std::nullopt},
                      {"HTTP_PROXY", std::nullopt},
                      {"http_proxy", std::nullopt},
                      {"HTTPS_PROXY", std::nullopt},
                      {"https_proxy", std::nullopt},
                      {"NO_PROXY", std::nullopt},
                      {"no_proxy", std::nullopt},
                      {"REQUEST_METHOD", std::nullopt}});
}

struct AnswerCase {
  const char* label;
  Variables environment;
  OsProxySource os;
  std::optional<std::string> answer;  // what get_system_proxy reports
};

TEST(SystemProxyAddress, CombinesTheEnvironmentAndTheOperatingSystem) {
  const OsProxySource none;
  const std::vector<AnswerCase> cases = {
      {"no proxy anywhere", {}, none, std::nullopt},
      // How a setting is written.
      {"bare host and port", {{"HTTP_PROXY", "proxy.test:3128"}}, none, "http://proxy.test:3128/"},
      {"credentials and path dropped",
       {{"HTTP_PROXY", "http://user:secret@proxy.test:3128/some/path?q=1"}},
       none,
       "http://proxy.test:3128/"},
      {"no port", {{"HTTP_PROXY", "http://proxy.test"}}, none, "http://proxy.test/"},
      {"host in capitals",
       {{"HTTP_PROXY", "HTTP://Proxy.TEST:8080"}},
       none,
       "http://proxy.test:8080/"},
      {"socks scheme kept",
       {{"HTTP_PROXY", "socks5h://sock.test:1080"}},
       none,
       "socks5h://sock.test:1080/"},
      {"IPv6 literal", {{"HTTP_PROXY", "[::1]:3128"}}, none, "http://[::1]:3128/"},
      {"surrounding blanks", {{"HTTP_PROXY", "  proxy.test:1 "}}, none, "http://proxy.test:1/"},
      // Which variable wins.
      {"upper case read first",
       {{"HTTP_PROXY", "upper.test:1"}, {"http_proxy", "lower.test:2"}},
       none,
       "http://upper.test:1/"},
      {"lower case alone", {{"http_proxy", "lower.test:2"}}, none, "http://lower.test:2/"},
      {"empty upper case is unset",
       {{"HTTP_PROXY", ""}, {"http_proxy", "lower.test:2"}},
       none,
       "http://lower.test:2/"},
      {"upper case that is not text is unset",
       {{"HTTP_PROXY", "bad\xff.test:1"}, {"http_proxy", "lower.test:2"}},
       none,
       "http://lower.test:2/"},
      {"the HTTP proxy before the HTTPS one",
       {{"HTTPS_PROXY", "secure.test:2"}, {"HTTP_PROXY", "plain.test:1"}},
       none,
       "http://plain.test:1/"},
      {"HTTPS proxy alone",
       {{"https_proxy", "https://secure.test:2"}},
       none,
       "https://secure.test:2/"},
      {"ALL_PROXY for both slots", {{"ALL_PROXY", "all.test:9"}}, none, "http://all.test:9/"},
      {"ALL_PROXY replaces an unusable scheme",
       {{"HTTP_PROXY", "ftp://files.test:21"}, {"all_proxy", "all.test:9"}},
       none,
       "http://all.test:9/"},
      {"ALL_PROXY replaces a setting without a host",
       {{"HTTP_PROXY", "http://:3128"}, {"ALL_PROXY", "all.test:9"}},
       none,
       "http://all.test:9/"},
      {"unusable setting and no ALL_PROXY",
       {{"HTTP_PROXY", "ftp://files.test:21"}},
       none,
       std::nullopt},
      {"unusable port", {{"HTTP_PROXY", "proxy.test:99999"}}, none, std::nullopt},
      // The operating system's settings fill the slots the environment left empty.
      {"system web proxy", {}, answering({"http://os.test:8080"}), "http://os.test:8080/"},
      {"system proxy without a port", {}, answering({"http://os.test"}), "http://os.test/"},
      {"only a secure web proxy",
       {},
       answering_secure({"http://secure.test:8443"}),
       "http://secure.test:8443/"},
      {"system answers direct", {}, answering({kDirectRoute}), std::nullopt},
      {"system answers nothing", {}, answering({}), std::nullopt},
      {"system proxy without a host", {}, answering({"http://:8080"}), std::nullopt},
      {"the first of the system's proxies",
       {},
       answering({"socks5://first.test:1080", "http://second.test:3128", kDirectRoute}),
       "socks5://first.test:1080/"},
      {"environment before the system",
       {{"HTTP_PROXY", "env.test:1"}},
       answering({"http://os.test:8080"}),
       "http://env.test:1/"},
      {"system fills the HTTP slot the environment left empty",
       {{"HTTPS_PROXY", "env.test:2"}},
       answering({"http://os.test:8080"}),
       "http://os.test:8080/"},
      {"system before ALL_PROXY",
       {{"ALL_PROXY", "all.test:9"}},
       answering({"http://os.test:8080"}),
       "http://os.test:8080/"},
      {"ALL_PROXY where the system goes direct",
       {{"ALL_PROXY", "all.test:9"}},
       answering({kDirectRoute}),
       "http://all.test:9/"},
      // Exclusions and the CGI rule.
      {"NO_PROXY covering localhost",
       {{"HTTP_PROXY", "proxy.test:1"},
        {"HTTPS_PROXY", "proxy.test:2"},
        {"NO_PROXY", "example.test, localhost"}},
       none,
       std::nullopt},
      {"no_proxy covering localhost",
       {{"ALL_PROXY", "proxy.test:1"}, {"no_proxy", "*"}},
       none,
       std::nullopt},
      {"an address does not cover the name localhost",
       {{"HTTP_PROXY", "proxy.test:1"}, {"NO_PROXY", "127.0.0.1,::1"}},
       none,
       "http://proxy.test:1/"},
      {"REQUEST_METHOD set",
       {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "proxy.test:1"}, {"ALL_PROXY", "all.test:9"}},
       answering({"http://os.test:8080"}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    const ProxyConfig config = ProxyConfig::from_system(environment_of(c.environment), c.os);
    EXPECT_EQ(system_proxy_address(config), c.answer) << c.label;
  }
}

struct ExclusionCase {
  const char* no_proxy;
  const char* url;
  bool direct;
};

TEST(ProxyConfigExclusions, NoProxyEntriesCoverHostsAddressesAndBlocks) {
  const std::vector<ExclusionCase> cases = {
      {"example.test", "http://example.test/", true},
      {"example.test", "https://deep.sub.example.test:8443/x", true},
      {"example.test", "http://notexample.test/", false},
      {".example.test", "http://example.test/", true},
      {"*.example.test", "http://a.example.test/", true},
      {"EXAMPLE.test", "http://Example.TEST./", true},
      {"other.test, example.test ,", "http://example.test/", true},
      {"10.0.0.0/8", "http://10.200.3.4:8080/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"10.0.0.0/8", "http://ten.test/", false},
      {"192.168.1.7", "http://192.168.1.7/", true},
      {"192.168.1.7", "http://192.168.1.70/", false},
      {"::1", "http://[::1]:8080/", true},
      {"[fd00::]/8", "http://[fd12::5]/", true},
      {"fd00::/8", "http://[fe80::1]/", false},
      {"10.0.0.0/99", "http://10.0.0.1/", false},
      {"*", "https://anything.test/", true},
      {"example.test:8080", "http://example.test:8080/", true},
      {"example.test:8080", "http://sub.example.test:8080/", true},
      {"example.test:8080", "http://example.test/", false},
      {"example.test:80", "http://example.test/", true},
      {"example.test:443", "https://example.test/", true},
      {"127.0.0.1:47801", "http://127.0.0.1:47801/latest-mac.yml", true},
      {"127.0.0.1:47801", "http://127.0.0.1:47802/", false},
      {"[::1]:8080", "http://[::1]:8080/", true},
      {"[::1]:8080", "http://[::1]:9090/", false},
      {"", "http://example.test/", false},
  };
  for (const auto& c : cases) {
    const ProxyConfig config = ProxyConfig::from_system(
        environment_of({{"ALL_PROXY", "proxy.test:3128"}, {"NO_PROXY", c.no_proxy}}), {});
    EXPECT_EQ(!config.proxy_for(c.url).has_value(), c.direct) << c.no_proxy << " / " << c.url;
  }
}

TEST(ProxyConfigRoutes, EachSchemeGetsItsOwnProxyWithCredentialsForTheHttpLayer) {
  const ProxyConfig config = ProxyConfig::from_system(
      environment_of({{"HTTP_PROXY", "http://user:p%40ss@plain.test:3128/ignored"},
                      {"HTTPS_PROXY", "socks5://secure.test:1080"},
                      {"NO_PROXY", "*.corp.test, 10.0.0.0/8,localhost,[fd00::]/8"}}),
      {});

  const ProxyRoute plain = config.routes_for("http://download.test/file").front();
  const ProxyRoute secure = config.routes_for("https://download.test/file").front();
  const ProxyRoute excluded = config.routes_for("https://intranet.corp.test/file").front();

  EXPECT_EQ(plain.url, "http://user:p%40ss@plain.test:3128");
  EXPECT_EQ(plain.no_proxy, ".corp.test,10.0.0.0/8,localhost,fd00::/8");
  EXPECT_EQ(secure.url, "socks5://secure.test:1080");
  EXPECT_EQ(excluded.url, "");
  for (const auto& direct :
       {config.routes_for("ftp://download.test/file"), config.routes_for("not a url"),
        ProxyConfig().routes_for("http://download.test/file")}) {
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct.front().url, "");
  }
}

// A configuration script may answer "PROXY a; PROXY b; DIRECT": each is a
// road to try, in that order, with the credentials the system gave.
TEST(ProxyConfigRoutes, TheSystemsAnswerIsKeptInOrder) {
  std::vector<std::string> asked;
  const ProxyConfig config = ProxyConfig::from_system(
      environment_of({{"NO_PROXY", "intranet.test"}}), [&asked](const std::string& url) {
        asked.push_back(url);
        return std::vector<std::string>{"http://dead.test:1", "ftp://not-a-proxy.test",
                                        "http://user:secret@live.test:3128", kDirectRoute};
      });

  const std::vector<ProxyRoute> routes = config.routes_for("http://download.test/file?x=1");
  const std::vector<ProxyRoute> excluded = config.routes_for("http://intranet.test/");

  std::vector<std::string> urls;
  for (const auto& route : routes) urls.push_back(route.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://dead.test:1",
                                            "http://user:secret@live.test:3128", ""}));
  // Asked for the request's own URL; an excluded host is not asked about.
  EXPECT_EQ(asked, std::vector<std::string>{"http://download.test/file?x=1"});
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded.front().url, "");
}

// get_system_proxy as the page calls it: the real environment, the settings
// reader the shell hands over, and never a rejection.
class GetSystemProxyCommand : public ::testing::Test {
 protected:
  test_support::Settled call(OsProxySource os_settings, Json arguments = nullptr) {
    test_support::CallRecorder recorder;
    {
      // Resolving may run a script: the command answers from a worker, done
      // once the pool has finished.
      TaskPool pool(1);
      CommandDispatcher dispatcher(pool);
      register_commands(dispatcher);
      Invocation invocation{"get_system_proxy", std::move(arguments), recorder.responder(),
                            [](std::uint32_t id) { return Channel(id, [](auto, auto) {}); },
                            AppHandle{"", std::move(os_settings)}};
      EXPECT_TRUE(dispatcher.dispatch(std::move(invocation)));
    }
    const auto entries = recorder.entries();
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? test_support::Settled{false, "<no answer>"} : entries.front();
  }

  EnvOverride clean_ = clean_proxy_environment();
};

TEST_F(GetSystemProxyCommand, AnswersFromTheEnvironmentAndTheSettingsReader) {
  const OsProxySource secure_only = answering_secure({"http://secure.test:8443"});
  struct Case {
    const char* label;
    std::optional<std::string> http_proxy;
    std::optional<std::string> request_method;
    OsProxySource os;
    std::string answer;  // JSON text
  };
  const std::vector<Case> cases = {
      {"nothing configured", std::nullopt, std::nullopt, nullptr, "null"},
      {"environment", "proxy.test:3128", std::nullopt, nullptr, "\"http://proxy.test:3128/\""},
      {"settings reader", std::nullopt, std::nullopt, secure_only, "\"http://secure.test:8443/\""},
      {"REQUEST_METHOD", "proxy.test:3128", "GET", secure_only, "null"},
  };
  for (const auto& c : cases) {
    EnvOverride environment({{"HTTP_PROXY", c.http_proxy}, {"REQUEST_METHOD", c.request_method}});
    const auto answer = call(c.os);
    EXPECT_TRUE(answer.ok) << c.label << ": " << answer.payload;
    EXPECT_EQ(answer.payload, c.answer) << c.label;
  }
}

TEST_F(GetSystemProxyCommand, ReadsTheSettingsAfreshOnEveryCall) {
  int reads = 0;
  const OsProxySource counting = [&reads](const std::string&) {
    ++reads;
    return std::vector<std::string>{"http://os" + std::to_string(reads) + ".test:80"};
  };

  EXPECT_EQ(call(counting).payload, "\"http://os1.test:80/\"");
  EXPECT_EQ(call(counting).payload, "\"http://os2.test:80/\"");
}

// The start-up proxy test asks about the update server it is going to try:
// a desktop's exclusions (localhost among them) must not hide its proxy.
TEST_F(GetSystemProxyCommand, AnswersForTheAddressItIsAskedAbout) {
  const OsProxySource office = [](const std::string& url) {
    return url.starts_with("http://updates.test/")
               ? std::vector<std::string>{"http://user:secret@office.test:3128", kDirectRoute}
               : std::vector<std::string>{kDirectRoute};
  };

  EXPECT_EQ(call(office, Json{{"url", "http://updates.test/latest-mac.yml"}}).payload,
            "\"http://office.test:3128/\"");
  EXPECT_EQ(call(office, Json{{"url", "http://elsewhere.test/"}}).payload, "null");
  EXPECT_EQ(call(office).payload, "null");
}

// The page's requests without a proxy of their own follow the same configuration.
class PageRequestsFollowTheSystemProxy : public ::testing::Test {
 protected:
  PageRequestsFollowTheSystemProxy()
      : proxy_([this](httplib::Server& s) {
          s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            seen_.push_back(req.target);
            res.set_content("via proxy", "text/plain");
          });
        }),
        origin_([](httplib::Server& s) {
          s.Get("/direct", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("direct", "text/plain");
          });
        }) {}

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  EnvOverride clean_ = clean_proxy_environment();
  std::mutex mutex_;
  std::vector<std::string> seen_;
  LoopbackServer proxy_;
  LoopbackServer origin_;
};

TEST_F(PageRequestsFollowTheSystemProxy, FromTheEnvironmentOrTheSettings) {
  const std::string url = "http://upstream.test/file";
  {
    EnvOverride environment({{"http_proxy", proxy_.host_port()}});
    auto response = http_fetch(HttpRequest{.url = url});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response.value().body, "via proxy");
  }
  const std::string proxy_host = "127.0.0.1";
  const auto proxy_port = std::to_string(proxy_.port());
  auto response = http_fetch(HttpRequest{
      .url = url, .os_proxies = answering({"http://" + proxy_host + ":" + proxy_port})});
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().body, "via proxy");
  EXPECT_EQ(seen(), (std::vector<std::string>{url, url}));
}

TEST_F(PageRequestsFollowTheSystemProxy, ExclusionsAndExplicitProxiesGoAroundIt) {
  EnvOverride environment({{"HTTP_PROXY", proxy_.host_port()}, {"NO_PROXY", "127.0.0.1"}});

  auto excluded = http_fetch(HttpRequest{.url = origin_.url("/direct")});
  // The page's explicit configuration replaces the system's, exclusions included.
  auto explicit_route =
      http_fetch(HttpRequest{.url = origin_.url("/direct"),
                             .proxy = ExplicitProxy{.url = proxy_.base_url(), .no_proxy = ""}});

  ASSERT_TRUE(excluded.ok()) << excluded.error();
  EXPECT_EQ(excluded.value().body, "direct");
  ASSERT_TRUE(explicit_route.ok()) << explicit_route.error();
  EXPECT_EQ(explicit_route.value().body, "via proxy");
  EXPECT_EQ(seen(), (std::vector<std::string>{origin_.url("/direct")}));
}

TEST_F(PageRequestsFollowTheSystemProxy, AnExemptionWithAPortGoesDirectToThatPortOnly) {
  const std::string url = origin_.url("/direct");
  const std::string other_port = "127.0.0.1:" + std::to_string(origin_.port() + 1);
  const struct {
    std::string no_proxy;
    bool direct;
  } cases[] = {
      // The page's fall-back names the request's own authority.
      {origin_.host_port(), true},
      {"127.0.0.1", true},
      {"example.invalid, " + origin_.host_port(), true},
      {other_port, false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::size_t before = seen().size();
    auto response = http_fetch(HttpRequest{
        .url = url, .proxy = ExplicitProxy{.url = proxy_.base_url(), .no_proxy = c.no_proxy}});
    ASSERT_TRUE(response.ok()) << c.no_proxy << ": " << response.error();
    EXPECT_EQ(response.value().body, c.direct ? "direct" : "via proxy") << c.no_proxy;
    EXPECT_EQ(seen().size() - before, c.direct ? 0u : 1u)
        << c.no_proxy << ": what reached the proxy";
  }
}

}  // namespace
}  // namespace installer
