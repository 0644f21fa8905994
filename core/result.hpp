#pragma once
// Errors are values: a command or facility either yields its value or the exact
// error text the page will see. Only the dispatcher turns these into replies.

#include <string>
#include <utility>
#include <variant>

namespace installer {

struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Failure failure) : state_(std::move(failure)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }

  const std::string& error() const { return std::get<Failure>(state_).message; }

 private:
  std::variant<T, Failure> state_;
};

// For operations whose success carries no value.
struct Done {};
using Status = Result<Done>;
inline Status done() { return Done{}; }

}  // namespace installer
