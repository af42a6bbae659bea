// Error values with a cause chain, and Result<T> for operations that can fail.
//
// An Error is a message and an optional cause. Wrapping renders "outer: inner" and keeps the
// inner error reachable through Cause(), so a caller can both log the full text and look at
// what went wrong underneath. Errors are cheap to copy: the cause chain is shared.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brix {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Error::New("invalid value={}", v)
  template <typename... Args>
  static Error New(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  // Error::Wrap(cause, "init process ID={} err", 1) renders "init process ID=1 err: <cause>".
  template <typename... Args>
  static Error Wrap(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
    Error e(fmt::format(format, std::forward<Args>(args)...));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // The whole text: this error's message followed by ": " and the cause's text, if any.
  std::string Text() const;
  // This error's own message, without the cause.
  const std::string& Message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain (this one when there is no cause).
  const Error& Root() const;
  // True when the whole text contains `fragment` (servers' texts are classified this way).
  bool Contains(std::string_view fragment) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for a failed Result: `return Fail("bad value={}", v);`
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error::New(format, std::forward<Args>(args)...));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace brix

template <>
struct fmt::formatter<brix::Error> : fmt::formatter<std::string_view> {
  auto format(const brix::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
