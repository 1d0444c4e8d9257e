#include "platform/system_lookup.hpp"

#include "platform/socket_os.hpp"

#include "base/error_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace vdft::platform {

namespace {

// getaddrinfo's codes in the service's own words, the same on every system (Windows'
// gai_strerror is neither thread-safe nor in English).
std::string reasonFor(int rc) {
#ifdef _WIN32
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return "no such host";
  if (rc == WSATRY_AGAIN || rc == WSANO_RECOVERY) return "server misbehaving";
#endif
  switch (rc) {
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
#if defined(EAI_ADDRFAMILY)
    case EAI_ADDRFAMILY:
#endif
      return "no such host";
    // A temporary failure (the servers did not answer, or answered SERVFAIL) and a
    // permanent one of the servers.
    case EAI_AGAIN:
    case EAI_FAIL: return "server misbehaving";
    case EAI_MEMORY: return "out of memory";
#if defined(EAI_SYSTEM)
    case EAI_SYSTEM: return osErrorText(errno);
#endif
    default: break;
  }
  // The same words on both systems (Windows' own texts are sentences of another wording).
  if (std::string text = addrInfoErrorText(rc); !text.empty()) return text;
  return "lookup failed (code " + std::to_string(rc) + ")";
}

}  // namespace

Result<std::vector<asio::ip::address>> systemAddrInfo(const std::string& host) {
  initSockets();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return fail(reasonFor(rc));
  std::vector<asio::ip::address> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::optional<asio::ip::address> a;
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addr != nullptr) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      a = asio::ip::address_v6(b, sa->sin6_scope_id);
    }
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return fail("no such host");
  return out;
}

}  // namespace vdft::platform
