// The text of an operating-system error number, worded as on Linux on every platform: a
// refused connection reads "connection refused" whether the number came from errno or from
// Winsock (whose numbers the C runtime's strerror does not know).
#pragma once

#include <span>
#include <string>
#include <system_error>

namespace vdft {

// The lower-case text for an errno value (or, on Windows, a Winsock error number).
std::string osErrorText(int err);
// The same for an error code, the one text of every error code the program shows: system
// errors (the C++ library's and Asio's, Winsock's numbers on Windows) by their number, others
// (Asio's end of file, its resolver's errors on Linux) by their own message with a lower-case
// first letter.
std::string errorCodeText(const std::error_code& ec);

// One socket error the mapping knows: its Winsock number, the errno value of this platform
// (-1 where the C runtime has none) and the text Linux gives it.
struct SocketErrorName {
  int winsock;
  int posix;
  const char* text;
};
std::span<const SocketErrorName> socketErrorNames();
// The Linux text for a Winsock error number; "" for one the table does not hold.
std::string winsockErrorText(int winsock);
// Winsock's numbers for a failed name lookup (posix 0: Linux has resolver codes instead),
// worded as Asio words those codes on Linux; "" for a number that is not one of them.
std::span<const SocketErrorName> resolverErrorNames();
std::string winsockResolverText(int winsock);

// The Win32 errors of files and renames that have a Linux twin: the Win32 number as
// `winsock`, the errno value of this platform and Linux's text for it ("permission denied"
// for access denied, "device or resource busy" for a sharing violation).
std::span<const SocketErrorName> win32FileErrorNames();
// errno's value for a Win32 number the table holds, else `otherwise`.
int errnoForWin32(unsigned long code, int otherwise);
// The one text of a Win32 error number: the table's Linux words, else (on Windows) the
// system's own text as a lower-case phrase without the full stop.
std::string win32ErrorText(unsigned long code);

// getaddrinfo's failures in the words Linux's C library gives them ("temporary failure in
// name resolution"): `winsock` is Windows' number, `posix` this platform's EAI_ value (0 where
// it has none).
std::span<const SocketErrorName> addrInfoErrorNames();
// The text of a getaddrinfo result code of this platform; "" for one the table does not hold.
std::string addrInfoErrorText(int rc);

}  // namespace vdft
