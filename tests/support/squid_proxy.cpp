/*
 * Runs a real Squid on a loopback port as a child process, so that tests can go through a proxy
 * with or without sign-in and see how it answered. The constructor picks a port, writes the
 * configuration, forks, and returns only once the port accepts connections; the destructor ends
 * the process and reaps it. One folder holds the configuration, the passwords and the logs, and
 * the statuses are read back from the access log there.
 */
#include "support/squid_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace installer::test_support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kHelpers = "/usr/lib/squid/";
constexpr auto kWaitLimit = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(20);

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Binding port 0 lets the kernel choose, and getsockname() reads the choice back. The socket is
// closed again so that Squid can bind the number itself.
int free_port() {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("squid: no free loopback port");
  }
  ::close(socket);
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const bool connected =
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return connected;
}

// The helper checks passwords against an htpasswd file; openssl writes the hash.
std::string basic_password_line() {
  const std::string command = std::string("openssl passwd -apr1 ") + kSquidPassword;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("squid: openssl passwd failed");
  char hash[256] = {};
  const bool read = std::fgets(hash, sizeof hash, pipe) != nullptr;
  ::pclose(pipe);
  if (!read) throw std::runtime_error("squid: openssl passwd printed nothing");
  // fgets() keeps the newline that openssl prints, so the line comes back already ended.
  return std::string(kSquidUser) + ":" + hash;
}

}  // namespace

SquidProxy::SquidProxy(SignIn sign_in) : port_(free_port()) {
  // Squid started as root works as its own user, which must read the
  // configuration and write the logs here.
  fs::permissions(folder_.path(), fs::perms::all);
  // Must be done before the fork, because the child reads the file as it starts.
  write_configuration(sign_in);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("squid: fork failed");
  if (pid_ == 0) {
    const int output = ::open((folder_.path() / "output").c_str(), O_WRONLY | O_CREAT, 0644);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    // With -N Squid stays in the foreground as this very process, so pid_ remains the one to
    // signal and wait for. If it cannot be run, the child exits with 127, which
    // wait_until_listening() notices.
    const std::string configuration = (folder_.path() / "squid.conf").string();
    ::execl(kSquid, kSquid, "-N", "-f", configuration.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  wait_until_listening();
}

SquidProxy::~SquidProxy() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

void SquidProxy::write_configuration(SignIn sign_in) const {
  const fs::path& dir = folder_.path();
  std::ofstream conf(dir / "squid.conf");
  // A shutdown_lifetime of 0 spares the destructor a wait for open connections after SIGTERM.
  conf << "http_port 127.0.0.1:" << port_ << "\n"
       << "pid_filename none\n"
       << "cache_log " << (dir / "cache.log").string() << "\n"
       << "access_log stdio:" << (dir / "access.log").string() << " squid\n"
       << "logfile_rotate 0\n"
       << "cache deny all\n"
       << "coredump_dir " << dir.string() << "\n"
       << "shutdown_lifetime 0 seconds\n";
  if (sign_in == SignIn::basic) {
    // The unnamed stream closes at the end of the statement, so the passwords are on disk before
    // Squid starts.
    std::ofstream(dir / "passwords") << basic_password_line();
    conf << "auth_param basic program " << kHelpers << "basic_ncsa_auth "
         << (dir / "passwords").string() << "\n"
         << "auth_param basic children 1 startup=1 idle=1\n"
         << "auth_param basic realm office\n";
  } else if (sign_in == SignIn::digest) {
    // Digest sign-in cannot be checked against the salted hash used for basic, so this file holds
    // the password as plain text.
    std::ofstream(dir / "passwords") << kSquidUser << ":" << kSquidPassword << "\n";
    conf << "auth_param digest program " << kHelpers << "digest_file_auth "
         << (dir / "passwords").string() << "\n"
         << "auth_param digest children 1 startup=1 idle=1\n"
         << "auth_param digest realm office\n";
  }
  if (sign_in != SignIn::none) {
    // Squid applies the first http_access rule that matches, so the allow has to stand before the
    // deny.
    conf << "acl signed_in proxy_auth REQUIRED\n"
         << "http_access allow signed_in\n"
         << "http_access deny all\n";
  } else {
    conf << "http_access allow all\n";
  }
  fs::permissions(dir / "squid.conf",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void SquidProxy::wait_until_listening() const {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!accepts_connections(port_)) {
    int status = 0;
    // With WNOHANG, waitpid() returns 0 while Squid runs and its pid once it has exited, so a
    // failed start is reported at the next poll instead of after the full limit.
    if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      std::ifstream log(folder_.path() / "cache.log");
      std::ostringstream text;
      text << log.rdbuf();
      throw std::runtime_error("squid did not start: " + text.str());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::string SquidProxy::url(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? "" : userinfo + "@") +
         "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> SquidProxy::read_statuses() const {
  // Squid's own format: time elapsed client code/status bytes method URL ...
  std::ifstream log(folder_.path() / "access.log");
  std::vector<std::string> statuses;
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    std::string time, elapsed, client, code, bytes, method, url;
    // Reading with >> skips runs of spaces, so padded columns do not shift the fields.
    fields >> time >> elapsed >> client >> code >> bytes >> method >> url;
    // The start-up check connects without a request; Squid logs that too.
    if (url == "error:transaction-end-before-headers") continue;
    // The status follows the slash: TCP_DENIED/407 gives 407.
    const auto slash = code.find('/');
    if (slash != std::string::npos) statuses.push_back(code.substr(slash + 1));
  }
  return statuses;
}

std::string SquidProxy::logged_statuses(std::size_t count) const {
  // Squid logs a request once it has answered it, a moment after the client
  // has the answer.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  std::vector<std::string> statuses = read_statuses();
  // Reads the whole log again at each poll. At the limit it settles for what is there, so the text
  // can hold fewer statuses than `count`, and also more if more were logged. A refused request
  // followed by a served one gives "407 200".
  while (statuses.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    statuses = read_statuses();
  }
  std::string text;
  for (const auto& status : statuses) text += (text.empty() ? "" : " ") + status;
  return text;
}

}  // namespace installer::test_support
