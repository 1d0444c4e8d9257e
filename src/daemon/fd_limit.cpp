#include "daemon/fd_limit.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "base/file.hpp"

namespace vdft::daemon {

namespace {

std::string limitText(std::uint64_t v) { return v == kNoFdLimit ? "unlimited" : std::to_string(v); }

#ifndef _WIN32
std::uint64_t fromRlim(rlim_t v) { return v == RLIM_INFINITY ? kNoFdLimit : static_cast<std::uint64_t>(v); }

// Linux refuses more than fs.nr_open descriptors per process, whatever the hard limit says.
std::uint64_t systemMaxFds() {
  if (auto text = readFile("/proc/sys/fs/nr_open")) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text->c_str(), &end, 10);
    if (end != text->c_str() && v > 0) return v;
  }
  return kNoFdLimit;
}
#endif

}  // namespace

std::uint64_t fdLimitTarget(const FdLimits& current, std::uint64_t systemMax) {
  std::uint64_t target = std::min(current.hard, systemMax);
  return std::max(target, current.soft);
}

std::string fdLimitLine(const FdLimits& before, std::uint64_t target, std::uint64_t after, const std::string& error) {
  if (!error.empty())
    return fmt::format("open files limit {} (could not raise to {}: {})", limitText(after), limitText(target), error);
  if (after != before.soft)
    return fmt::format("open files limit {} (raised from {})", limitText(after), limitText(before.soft));
  return fmt::format("open files limit {}", limitText(after));
}

std::string raiseFdLimit() {
#ifdef _WIN32
  return "";
#else
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return fmt::format("open files limit unknown: {}", std::strerror(errno));
  FdLimits before{fromRlim(rl.rlim_cur), fromRlim(rl.rlim_max)};
  std::uint64_t target = fdLimitTarget(before, systemMaxFds());
  if (target == before.soft) return fdLimitLine(before, target, before.soft, "");
  rlimit want = rl;
  want.rlim_cur = target == kNoFdLimit ? RLIM_INFINITY : static_cast<rlim_t>(target);
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) return fdLimitLine(before, target, before.soft, std::strerror(errno));
  rlimit now{};
  std::uint64_t after = ::getrlimit(RLIMIT_NOFILE, &now) == 0 ? fromRlim(now.rlim_cur) : target;
  return fdLimitLine(before, target, after, "");
#endif
}

}  // namespace vdft::daemon
