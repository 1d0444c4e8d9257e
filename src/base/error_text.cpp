#include "base/error_text.hpp"

// Asio's error categories (on Windows its headers also bring Winsock's before windows.h).
#include <asio/error.hpp>

#include <cerrno>
#include <cstring>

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

#ifdef _WIN32

namespace {
// The system's own text for a Win32 number, as a lower-case phrase without the full stop.
std::string win32Text(int err) {
  std::string text = narrow(windowsMessage(static_cast<unsigned long>(err)));
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown error " + std::to_string(err) : lowerFirst(text);
}
}  // namespace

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
