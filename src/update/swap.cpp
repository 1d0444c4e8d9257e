// The swap of executables: the new one copied beside the current one, which is kept as
// ".old", then renamed into its place.
#include <cerrno>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/file.hpp"
#include "base/file_os.hpp"
#include "platform/executable.hpp"
#include "update/release.hpp"

namespace vdft::update {

Status writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write " + path, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status copyFile(const std::string& src, const std::string& dst) {
  int in = os::openFile(src, O_RDONLY, 0);
  if (in < 0) return fail(systemError("open " + src, errno));
  int out = os::openFile(dst, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(systemError("create " + dst, e));
  }
  Status st;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = fail(systemError("read " + src, errno));
      break;
    }
    if (n == 0) break;
    if (st = writeAll(out, buf, static_cast<size_t>(n), dst); !st) break;
  }
  ::close(in);
  if (::close(out) != 0 && st) st = fail(systemError("write " + dst, errno));
  return st;
}

Status replaceBinary(const std::string& current, const std::string& replacement, bool keepPrevious,
                     const RenameRetry& retry) {
  const std::string fresh = current + ".new";
  const std::string old = current + ".old";
  // The slow part first, beside the executable: an update ended half-way (the daemon that
  // runs it is stopped) leaves only a ".new" behind, never a missing executable.
  if (auto st = copyFile(replacement, fresh); !st) {
    (void)::unlink(fresh.c_str());
    return fail(Error::wrap("copy new binary", st.error()));
  }
  (void)::unlink(old.c_str());
  if (auto st = platform::keepPreviousExecutable(current, old, retry); !st) {
    (void)::unlink(fresh.c_str());
    return fail(Error::wrap("rename current binary", st.error()));
  }
  // One rename over the executable's name: it names the old file or the new, never nothing
  // (on Windows the previous step has moved the running file aside already).
  if (auto st = renameFile(fresh, current, retry); !st) {
    platform::undoKeepPreviousExecutable(current, old, retry);
    (void)::unlink(fresh.c_str());
    return fail(Error::wrap("install new binary", st.error()));
  }
  // While the old process still runs (Windows keeps its file busy) the next update removes it.
  if (!keepPrevious) (void)::unlink(old.c_str());
  return {};
}

Status restorePreviousBinary(const std::string& current) {
  const std::string old = current + ".old";
  if (!fileExists(old)) return fail(Error("no previous executable at " + old, "not_found"));
  return renameFile(old, current);
}

}  // namespace vdft::update
