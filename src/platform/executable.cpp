#include "platform/executable.hpp"

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string_view>

#include "base/file.hpp"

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

namespace {

// One move of the executable's file, waited for as `retry` says while another process holds
// it without delete sharing (a virus scanner, an indexer, a reader of the C runtime's kind).
Status moveExecutable(const std::string& from, const std::string& to, DWORD flags, const RenameRetry& retry) {
  const std::wstring wfrom = widen(from), wto = widen(to);
  auto attempt = [&]() -> Status {
    if (MoveFileExW(wfrom.c_str(), wto.c_str(), flags | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD e = GetLastError();
    Error err = windowsError("rename " + from, e);
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION)
      return fail(Error::withCause(err.message(), err, "busy"));
    return fail(err);
  };
  return retryWhileBusy(attempt, [](const Error& e) { return e.is("busy"); }, retry);
}

}  // namespace

Status keepPreviousExecutable(const std::string& current, const std::string& previous, const RenameRetry& retry) {
  return moveExecutable(current, previous, 0, retry);
}

void undoKeepPreviousExecutable(const std::string& current, const std::string& previous, const RenameRetry& retry) {
  (void)moveExecutable(previous, current, MOVEFILE_REPLACE_EXISTING, retry);
}

#else

Status keepPreviousExecutable(const std::string& current, const std::string& previous, const RenameRetry&) {
  if (::link(current.c_str(), previous.c_str()) == 0) return {};
  const int linkErr = errno;
  // Some file systems have no hard links: a copy, with the file's own mode, does as well.
  std::error_code ec;
  std::filesystem::copy_file(current, previous, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) return {};
  (void)::unlink(previous.c_str());
  return fail(systemError("keep " + current + " as " + previous, linkErr));
}

void undoKeepPreviousExecutable(const std::string&, const std::string& previous, const RenameRetry&) { (void)::unlink(previous.c_str()); }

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
