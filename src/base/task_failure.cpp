#include "base/task_failure.hpp"

#include "base/log.hpp"

namespace vdft {

std::string exceptionText(std::exception_ptr e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool runLoggingEscapes(std::string_view what, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    try {
      logf("{}: {}", what, exceptionText(std::current_exception()));
    } catch (...) {
    }
    return false;
  }
}

}  // namespace vdft
