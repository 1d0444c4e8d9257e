// Errors are values. An Error carries the message the user sees, an optional cause (so
// callers can still test what went wrong underneath a wrapped message), an optional
// machine-readable code, and an optional typed payload (an API error record, say).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace vdft {

class Error {
 public:
  Error() : Error(std::string("unknown error")) {}
  explicit Error(std::string message, std::string code = {}, std::any payload = {});

  // The full text: for a wrapped error it already contains the cause's text.
  const std::string& message() const { return node_->message; }
  // The machine-readable code of this link only ("" when none).
  const std::string& code() const { return node_->code; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any cause carries the given code.
  bool is(std::string_view code) const;
  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
    }
    return nullptr;
  }

  // "prefix: cause" — the "%s: %w" form.
  static Error wrap(std::string_view prefix, const Error& cause);
  // A new message that already embeds the cause's text (for forms other than "%s: %w");
  // the cause stays reachable for callers.
  static Error withCause(std::string message, const Error& cause, std::string code = {});

 private:
  struct Node {
    std::string message;
    std::string code;
    std::any payload;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// errorf("connect to node {}: {}", host, cause.message()) style helper.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// An Error from errno (or an explicit error number): "<what>: <its text>" (osErrorText),
// coded "errno:<number>".
Error systemError(std::string_view what, int err);

}  // namespace vdft
