#include "base/error_text.hpp"

// Asio's error categories (on Windows its headers also bring Winsock's before windows.h).
#include <asio/error.hpp>

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <netdb.h>
#endif

#ifdef _WIN32
#include "base/win_text.hpp"
#endif

namespace vdft {

namespace {

// errno values the Windows C runtime does not define.
#ifdef ESOCKTNOSUPPORT
constexpr int kESOCKTNOSUPPORT = ESOCKTNOSUPPORT;
#else
constexpr int kESOCKTNOSUPPORT = -1;
#endif
#ifdef EPFNOSUPPORT
constexpr int kEPFNOSUPPORT = EPFNOSUPPORT;
#else
constexpr int kEPFNOSUPPORT = -1;
#endif
#ifdef ESHUTDOWN
constexpr int kESHUTDOWN = ESHUTDOWN;
#else
constexpr int kESHUTDOWN = -1;
#endif
#ifdef EHOSTDOWN
constexpr int kEHOSTDOWN = EHOSTDOWN;
#else
constexpr int kEHOSTDOWN = -1;
#endif

// Winsock's numbers (WSAE...) are written out so that the table is the same, and checked
// against Linux's own texts, on every platform.
constexpr SocketErrorName kNames[] = {
    {10004, EINTR, "interrupted system call"},
    {10009, EBADF, "bad file descriptor"},
    {10013, EACCES, "permission denied"},
    {10014, EFAULT, "bad address"},
    {10022, EINVAL, "invalid argument"},
    {10024, EMFILE, "too many open files"},
    {10035, EWOULDBLOCK, "resource temporarily unavailable"},
    {10036, EINPROGRESS, "operation now in progress"},
    {10037, EALREADY, "operation already in progress"},
    {10038, ENOTSOCK, "socket operation on non-socket"},
    {10039, EDESTADDRREQ, "destination address required"},
    {10040, EMSGSIZE, "message too long"},
    {10041, EPROTOTYPE, "protocol wrong type for socket"},
    {10042, ENOPROTOOPT, "protocol not available"},
    {10043, EPROTONOSUPPORT, "protocol not supported"},
    {10044, kESOCKTNOSUPPORT, "socket type not supported"},
    {10045, EOPNOTSUPP, "operation not supported"},
    {10046, kEPFNOSUPPORT, "protocol family not supported"},
    {10047, EAFNOSUPPORT, "address family not supported by protocol"},
    {10048, EADDRINUSE, "address already in use"},
    {10049, EADDRNOTAVAIL, "cannot assign requested address"},
    {10050, ENETDOWN, "network is down"},
    {10051, ENETUNREACH, "network is unreachable"},
    {10052, ENETRESET, "network dropped connection on reset"},
    {10053, ECONNABORTED, "software caused connection abort"},
    {10054, ECONNRESET, "connection reset by peer"},
    {10055, ENOBUFS, "no buffer space available"},
    {10056, EISCONN, "transport endpoint is already connected"},
    {10057, ENOTCONN, "transport endpoint is not connected"},
    {10058, kESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {10060, ETIMEDOUT, "connection timed out"},
    {10061, ECONNREFUSED, "connection refused"},
    {10062, ELOOP, "too many levels of symbolic links"},
    {10063, ENAMETOOLONG, "file name too long"},
    {10064, kEHOSTDOWN, "host is down"},
    {10065, EHOSTUNREACH, "no route to host"},
};

// Winsock reports a failed name lookup by these numbers, where Linux's resolver has codes of
// its own that Asio words as below; the same words on both systems.
constexpr SocketErrorName kResolverNames[] = {
    {11001, 0, "host not found (authoritative)"},
    {11002, 0, "host not found (non-authoritative), try again later"},
    {11003, 0, "a non-recoverable error occurred during database lookup"},
    {11004, 0, "the query is valid, but it does not have associated data"},
    {10109, 0, "service not found"},
};

// Win32 file errors with a Linux twin, written out as the socket table is.
constexpr SocketErrorName kWin32FileNames[] = {
    {2, ENOENT, "no such file or directory"},     // ERROR_FILE_NOT_FOUND
    {3, ENOENT, "no such file or directory"},     // ERROR_PATH_NOT_FOUND
    {4, EMFILE, "too many open files"},           // ERROR_TOO_MANY_OPEN_FILES
    {5, EACCES, "permission denied"},             // ERROR_ACCESS_DENIED
    {8, ENOMEM, "cannot allocate memory"},        // ERROR_NOT_ENOUGH_MEMORY
    {14, ENOMEM, "cannot allocate memory"},       // ERROR_OUTOFMEMORY
    {15, ENOENT, "no such file or directory"},    // ERROR_INVALID_DRIVE
    {17, EXDEV, "invalid cross-device link"},     // ERROR_NOT_SAME_DEVICE
    {19, EROFS, "read-only file system"},         // ERROR_WRITE_PROTECT
    {32, EBUSY, "device or resource busy"},       // ERROR_SHARING_VIOLATION
    {33, EBUSY, "device or resource busy"},       // ERROR_LOCK_VIOLATION
    {39, ENOSPC, "no space left on device"},      // ERROR_HANDLE_DISK_FULL
    {53, ENOENT, "no such file or directory"},    // ERROR_BAD_NETPATH
    {80, EEXIST, "file exists"},                  // ERROR_FILE_EXISTS
    {112, ENOSPC, "no space left on device"},     // ERROR_DISK_FULL
    {123, ENOENT, "no such file or directory"},   // ERROR_INVALID_NAME
    {145, ENOTEMPTY, "directory not empty"},      // ERROR_DIR_NOT_EMPTY
    {161, ENOENT, "no such file or directory"},   // ERROR_BAD_PATHNAME
    {183, EEXIST, "file exists"},                 // ERROR_ALREADY_EXISTS
    {206, ENAMETOOLONG, "file name too long"},    // ERROR_FILENAME_EXCED_RANGE
};

#ifdef _WIN32
#define VDFT_EAI(linuxName, windows) windows
#else
#define VDFT_EAI(linuxName, windows) linuxName
#endif
// getaddrinfo's codes: Winsock's numbers on Windows, the C library's EAI_ values here.
constexpr SocketErrorName kAddrInfoNames[] = {
    {11002, VDFT_EAI(EAI_AGAIN, 11002), "temporary failure in name resolution"},
    {10022, VDFT_EAI(EAI_BADFLAGS, 10022), "bad value for ai_flags"},
    {11003, VDFT_EAI(EAI_FAIL, 11003), "non-recoverable failure in name resolution"},
    {10047, VDFT_EAI(EAI_FAMILY, 10047), "ai_family not supported"},
    {8, VDFT_EAI(EAI_MEMORY, 8), "memory allocation failure"},
    {11001, VDFT_EAI(EAI_NONAME, 11001), "name or service not known"},
    {10109, VDFT_EAI(EAI_SERVICE, 10109), "servname not supported for ai_socktype"},
    {10044, VDFT_EAI(EAI_SOCKTYPE, 10044), "ai_socktype not supported"},
};
#undef VDFT_EAI

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::span<const SocketErrorName> socketErrorNames() { return kNames; }

std::string winsockErrorText(int winsock) {
  for (const auto& n : kNames)
    if (n.winsock == winsock) return n.text;
  return {};
}

std::span<const SocketErrorName> resolverErrorNames() { return kResolverNames; }

std::string winsockResolverText(int winsock) {
  for (const auto& n : kResolverNames)
    if (n.winsock == winsock) return n.text;
  return {};
}

std::span<const SocketErrorName> win32FileErrorNames() { return kWin32FileNames; }

int errnoForWin32(unsigned long code, int otherwise) {
  for (const auto& n : kWin32FileNames)
    if (static_cast<unsigned long>(n.winsock) == code) return n.posix;
  return otherwise;
}

std::span<const SocketErrorName> addrInfoErrorNames() { return kAddrInfoNames; }

std::string addrInfoErrorText(int rc) {
  for (const auto& n : kAddrInfoNames)
    if (n.posix == rc) return n.text;
  return {};
}

#ifdef _WIN32

namespace {
// The system's own text for a Win32 number, as a lower-case phrase without the full stop.
std::string win32Text(int err) {
  std::string text = narrow(windowsMessage(static_cast<unsigned long>(err)));
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown error " + std::to_string(err) : lowerFirst(text);
}
}  // namespace

std::string win32ErrorText(unsigned long code) {
  for (const auto& n : kWin32FileNames)
    if (static_cast<unsigned long>(n.winsock) == code) return n.text;
  return win32Text(static_cast<int>(code));
}

std::string osErrorText(int err) {
  if (std::string t = winsockErrorText(err); !t.empty()) return t;
  // Entries this runtime has no errno value for are -1, which is no error number.
  for (const auto& n : kNames)
    if (n.posix != -1 && n.posix == err) return n.text;
  if (std::string t = winsockResolverText(err); !t.empty()) return t;
  // Below Winsock's range the runtime's own text; above it the system's.
  if (err >= 0 && err < 10000) return lowerFirst(std::strerror(err));
  return win32Text(err);
}

namespace {
// Asio's system errors on Windows are Winsock's or the system's numbers, never errno values:
// the table's texts, else the system's own.
std::string asioSystemText(int err) {
  if (std::string t = winsockErrorText(err); !t.empty()) return t;
  if (std::string t = winsockResolverText(err); !t.empty()) return t;
  return win32Text(err);
}
}  // namespace

#else

std::string osErrorText(int err) { return lowerFirst(std::strerror(err)); }

std::string win32ErrorText(unsigned long code) {
  for (const auto& n : kWin32FileNames)
    if (static_cast<unsigned long>(n.winsock) == code) return n.text;
  return "windows error " + std::to_string(code);
}

namespace {
// Asio's system errors here are errno values.
std::string asioSystemText(int err) { return osErrorText(err); }
}  // namespace

#endif

std::string errorCodeText(const std::error_code& ec) {
  const std::error_category& category = ec.category();
  if (category == std::system_category()) return osErrorText(ec.value());
  // Asio words its system errors with FormatMessage on Windows ("No connection could be made
  // because the target machine actively refused it."); the resolver's categories are that
  // same category there, and their own (with Linux's texts above) here.
  if (category == asio::error::get_system_category()) return asioSystemText(ec.value());
  return lowerFirst(ec.message());
}

}  // namespace vdft
