#pragma once
// An HTTP server on 127.0.0.1 for tests that need a real peer. Handlers are
// registered before it starts, so no request can race their registration.

#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

namespace installer::test_support {

class LoopbackServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;

  // Binds a free port, serves on a thread, and returns once it is accepting
  // (throws std::runtime_error when no port can be bound).
  explicit LoopbackServer(const Routes& routes);
  ~LoopbackServer();  // stops serving and joins
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string host_port() const;                   // "127.0.0.1:PORT"
  std::string base_url() const;                    // "http://127.0.0.1:PORT"
  std::string url(const std::string& path) const;  // base_url() + path

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace installer::test_support
