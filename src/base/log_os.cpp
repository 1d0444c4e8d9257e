#include "base/log_os.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/file_os.hpp"

namespace vdft::os {

#ifdef _WIN32

namespace {
HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }
}  // namespace

bool writesToFile(int fd, const std::string& path) {
  HANDLE h = osHandle(fd);
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &a)) return false;
  int pfd = openFile(path, O_RDONLY, 0);
  if (pfd < 0) return false;
  bool ok = ::GetFileInformationByHandle(osHandle(pfd), &b) != 0;
  ::_close(pfd);
  return ok && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

std::uintmax_t fileSizeOf(int fd) {
  LARGE_INTEGER n{};
  return ::GetFileSizeEx(osHandle(fd), &n) ? static_cast<std::uintmax_t>(n.QuadPart) : 0;
}

void writeBinary(int fd) { (void)::_setmode(fd, _O_BINARY); }

bool writeWhole(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    int w = ::_write(fd, p, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 20)));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The stock sink keeps writing to the handle it took once, so the system's standard handles
// are pointed at the new file too. A started daemon has both streams on one handle; the C
// runtime's close of descriptor 2 leaves that handle to descriptor 1, whose own swap then
// closes it.
bool appendStandardStreamsTo(const std::string& path, bool stdoutToo) {
  int fd = openFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return false;
  (void)::_dup2(fd, 2);
  ::SetStdHandle(STD_ERROR_HANDLE, osHandle(2));
  if (stdoutToo) {
    (void)::_dup2(fd, 1);
    ::SetStdHandle(STD_OUTPUT_HANDLE, osHandle(1));
  }
  ::_close(fd);
  return true;
}

#else

bool writesToFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && S_ISREG(a.st_mode) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

std::uintmax_t fileSizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

void writeBinary(int) {}

bool writeWhole(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool appendStandardStreamsTo(const std::string& path, bool stdoutToo) {
  int fd = openFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return false;
  (void)::dup2(fd, STDERR_FILENO);
  if (stdoutToo) (void)::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  return true;
}

#endif

}  // namespace vdft::os
