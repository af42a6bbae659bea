// Error values with a kind and a cause chain, and Result<T> for operations that can fail.
//
// An Error is a kind, a message and an optional cause. Wrapping renders "outer: inner" and keeps
// the inner error reachable through Cause(), so a caller can both log the full text and look at
// what went wrong underneath. The kind is what code decides by; the text is for people and logs,
// and is never parsed. Errors are cheap to copy: the cause chain is shared.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brix {

// What went wrong, as far as the code that made the error knows. Other means "nothing more is
// known". The three refusals are kept apart because the collection pipeline logs and counts
// them apart; IsRefusedContent groups them.
enum class ErrorKind {
  Other,
  Unparsable,         // refused content: the server could not parse what was sent
  FieldTypeConflict,  // refused content: a field's type differs from the one already stored
  MissingTarget,      // refused content: the retention policy written to does not exist
  Unreachable,        // the peer could not be reached or did not answer in time
  Unauthorized,       // the peer refused the credentials (HTTP 401 or 403)
  NotSupported,       // the operation, or this form of input, is not supported here
  InvalidInput,       // a request, argument or setting failed its checks
};

// Unparsable, FieldTypeConflict or MissingTarget: sending the same content again cannot succeed.
constexpr bool IsRefusedContent(ErrorKind kind) {
  return kind == ErrorKind::Unparsable || kind == ErrorKind::FieldTypeConflict ||
         kind == ErrorKind::MissingTarget;
}

// The kind's name in code ("RefusedContent" is not one: the three refusals have their own).
std::string_view ErrorKindName(ErrorKind kind);

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // Error::New("invalid value={}", v)
  template <typename... Args>
  static Error New(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }
  // Error::New(ErrorKind::InvalidInput, "invalid value={}", v)
  template <typename... Args>
  static Error New(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...), kind);
  }

  // Error::Wrap(cause, "init process ID={} err", 1) renders "init process ID=1 err: <cause>".
  // The wrapper has no kind of its own, so Kind() gives the cause's.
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
  // A copy of this error with `kind` as its own kind; the text and the cause stay.
  Error WithKind(ErrorKind kind) const {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }

  // The kind of the first error of the chain, from this one inwards, whose kind is not Other;
  // Other when none has one. So a wrapper decides nothing, and its cause's kind shows through.
  ErrorKind Kind() const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for a failed Result: `return Fail("bad value={}", v);`
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error::New(format, std::forward<Args>(args)...));
}
// Fail(ErrorKind::NotSupported, "not implemented")
template <typename... Args>
std::unexpected<Error> Fail(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error::New(kind, format, std::forward<Args>(args)...));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace brix

template <>
struct fmt::formatter<brix::Error> : fmt::formatter<std::string_view> {
  auto format(const brix::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
