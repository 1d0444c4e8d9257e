#include "base/error.hpp"

#include "base/error_text.hpp"

namespace vdft {

Error::Error(std::string message, std::string code, std::any payload)
    : node_(std::make_shared<Node>(Node{std::move(message), std::move(code), std::move(payload), nullptr})) {}

bool Error::is(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->node_->code.empty() && e->node_->code == code) return true;
  }
  return false;
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  return withCause(std::string(prefix) + ": " + cause.message(), cause);
}

Error Error::withCause(std::string message, const Error& cause, std::string code) {
  Error e(std::move(message), std::move(code));
  auto node = std::make_shared<Node>(*e.node_);
  node->cause = std::make_shared<const Error>(cause);
  e.node_ = std::move(node);
  return e;
}

Error systemError(std::string_view what, int err) {
  // Go-style lower-case messages ("no such file or directory"), the same on every platform.
  return Error(std::string(what) + ": " + osErrorText(err), "errno:" + std::to_string(err));
}

}  // namespace vdft
