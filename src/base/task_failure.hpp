// What becomes of an exception that escapes a task running on its own. A coroutine spawned
// with asio::detached drops it (the task just stops, half of what it served left running) and
// a thread whose body lets it out ends the process; every such task reports it here instead.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vdft {

// The exception's message ("unknown exception" for one that is no std::exception).
std::string exceptionText(std::exception_ptr e);

// The completion handler for asio::co_spawn of an awaitable<void>: when the coroutine ended by
// an exception, `onFailure` gets its message; the owner logs it and ends what the coroutine
// was part of. A report that throws in turn is dropped, so the I/O thread goes on.
template <class OnFailure>
auto reportEscapes(OnFailure onFailure) {
  return [onFailure = std::move(onFailure)](std::exception_ptr e) mutable {
    if (!e) return;
    try {
      onFailure(exceptionText(e));
    } catch (...) {
    }
  };
}

// Runs `body`; an exception that escapes it is logged as "<what>: <message>" and goes no
// further. Returns false when that happened.
bool runLoggingEscapes(std::string_view what, const std::function<void()>& body) noexcept;

// Runs an Asio I/O context until it stops. A handler that throws ends run() on the thread that
// ran it: the exception is logged and the thread runs the context again (Asio allows that), so
// the rest of its work, every tunnel on it, does not stall for one failed handler.
template <class IoContext>
void runLoggingFailures(IoContext& io, std::string_view what) {
  while (!runLoggingEscapes(what, [&io] { io.run(); })) {
  }
}

}  // namespace vdft
