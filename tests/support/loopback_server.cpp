#include "support/loopback_server.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace installer::test_support {

namespace {
constexpr auto kStartupLimit = std::chrono::seconds(5);
constexpr auto kStartupPoll = std::chrono::milliseconds(1);
}  // namespace

LoopbackServer::LoopbackServer(const Routes& routes) {
  routes(server_);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ < 0) throw std::runtime_error("loopback server: no free port on 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() before the accept loop runs would be lost, so wait until it does.
  const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kStartupPoll);
  }
  if (!server_.is_running()) {
    // The serving thread cannot be stopped before it runs, nor abandoned.
    std::fputs("loopback server: the serving thread did not start\n", stderr);
    std::abort();
  }
}

LoopbackServer::~LoopbackServer() {
  server_.stop();
  thread_.join();
}

std::string LoopbackServer::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LoopbackServer::base_url() const { return "http://" + host_port(); }

std::string LoopbackServer::url(const std::string& path) const { return base_url() + path; }

}  // namespace installer::test_support
