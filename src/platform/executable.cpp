#include "platform/executable.hpp"

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string_view>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vdft::platform {

std::string executableFromProcLink(const std::string& link, const std::function<bool(const std::string&)>& isRunningImage,
                                   const std::function<bool(const std::string&)>& exists) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (!link.ends_with(kDeleted) || isRunningImage(link)) return link;
  std::string stripped = link.substr(0, link.size() - kDeleted.size());
  return exists(stripped) ? stripped : link;
}

#ifdef _WIN32

Result<std::string> runningExecutable() { return executablePath(); }

Status keepPreviousExecutable(const std::string& current, const std::string& previous) {
  if (!MoveFileExW(widen(current).c_str(), widen(previous).c_str(), MOVEFILE_WRITE_THROUGH))
    return fail(lastWindowsError("rename " + current));
  return {};
}

void undoKeepPreviousExecutable(const std::string& current, const std::string& previous) {
  (void)MoveFileExW(widen(previous).c_str(), widen(current).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

#else

Status keepPreviousExecutable(const std::string& current, const std::string& previous) {
  if (::link(current.c_str(), previous.c_str()) == 0) return {};
  const int linkErr = errno;
  // Some file systems have no hard links: a copy, with the file's own mode, does as well.
  std::error_code ec;
  std::filesystem::copy_file(current, previous, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) return {};
  (void)::unlink(previous.c_str());
  return fail(systemError("keep " + current + " as " + previous, linkErr));
}

void undoKeepPreviousExecutable(const std::string&, const std::string& previous) { (void)::unlink(previous.c_str()); }

Result<std::string> runningExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(systemError("find executable", errno));
  struct stat self {};
  const bool haveSelf = ::stat("/proc/self/exe", &self) == 0;
  return executableFromProcLink(
      std::string(buf, static_cast<std::size_t>(n)),
      [&](const std::string& p) {
        struct stat st {};
        return haveSelf && ::stat(p.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
      },
      [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      });
}

#endif

}  // namespace vdft::platform
