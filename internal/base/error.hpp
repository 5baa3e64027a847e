#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vyn {

// What an error means for whoever has to react to it. Callers decide by this, never by the
// message, which is for people.
enum class ErrorKind {
  Internal,  // the agent or a program it runs failed
  Invalid,   // the caller's input was wrong
  Conflict,  // the input is sound, but what it asks for cannot be done with things as they are
  TooLarge,  // a request body over its limit
  FieldsTooLarge,  // request header or trailer fields over their limit
  Busy,            // a shared bound (memory for request bodies) is reached for now
  Cancelled,       // the caller went away and the work was stopped
  Closed,          // the peer closed or broke the connection, or did not send in time
  Unserved,        // the client asked for what the agent does not serve: another host's name, a
                   // protocol or TLS version it does not speak, or it did not speak TLS at all
};

// An error value: a message and, when it was made by wrapping, the inner error as its cause.
// Each layer puts its own context in front, so the message reads outermost first.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Internal)
      : message_(std::move(message)), kind_(kind) {}

  // The "prefix%w" form: the message is prefix followed by the cause's message. The kind is the
  // cause's: context does not change what went wrong.
  static Error Wrap(std::string prefix, const Error& cause) {
    Error e(std::move(prefix) + cause.message_, cause.kind_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // The innermost error of the chain.
  const Error& Root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// Absent on success. Dropping one unread is a compile error: a failure must be handled, or
// ignored in so many words with (void).
class [[nodiscard]] Status : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  Status(std::optional<Error> error) : std::optional<Error>(std::move(error)) {}  // NOLINT
};

// A value or an error, never both; as Status, not to be dropped unread.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vyn
