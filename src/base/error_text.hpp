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

}  // namespace vdft
