#include "nethernet/sdp.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/strings.hpp"

namespace vdft::nethernet {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls `fn` with each non-empty line of `text` (lines end at LF).
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty()) fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::uint16_t> parsePort(std::string_view s) {
  unsigned value = 0;
  if (s.empty() || s.size() > 5) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || p != s.data() + s.size() || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

asio::ip::address normalizeIp(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

bool hasIPv4Form(const asio::ip::address& ip) { return normalizeIp(ip).is_v4(); }

std::optional<asio::ip::address> parseIp(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  asio::error_code ec;
  auto ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return normalizeIp(ip);
}

std::string addrText(const UdpAddr& a) {
  auto ip = normalizeIp(a.address());
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), a.port());
  return fmt::format("{}:{}", ip.to_string(), a.port());
}

Result<Sdp> parseSDP(std::string_view body) {
  if (body.empty() || body.size() > kMaxBody || body.find('\0') != std::string_view::npos) {
    return fail("invalid SDP body");
  }
  Sdp out;
  out.text.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    out.text += body[i];
  }
  int media = 0;
  bool haveUfrag = false, havePwd = false;
  std::optional<Error> err;
  forEachLine(out.text, [&](std::string_view line) {
    if (err) return;
    if (line.find('\r') != std::string_view::npos) {
      err = Error("invalid SDP line ending");
    } else if (startsWith(line, "m=")) {
      auto f = fields(line);
      if (f.size() < 4 || f[0] != "m=application") err = Error("expected one application media section");
      else ++media;
    } else if (startsWith(line, "a=ice-ufrag:")) {
      if (haveUfrag) err = Error("duplicate ICE ufrag");
      else out.ufrag = std::string(line.substr(12));
      haveUfrag = true;
    } else if (startsWith(line, "a=ice-pwd:")) {
      if (havePwd) err = Error("duplicate ICE password");
      else out.password = std::string(line.substr(10));
      havePwd = true;
    } else if (startsWith(line, "a=candidate:")) {
      auto f = fields(line);
      if (f.size() < 8 || f[1] != "1" || !equalFold(f[2], "udp") || f[6] != "typ" || f[7] != "host") return;
      auto port = parsePort(f[5]);
      auto ip = parseIp(f[4]);
      if (port && ip) out.candidates.emplace_back(*ip, *port);
    }
  });
  if (err) return fail(*err);
  auto bad = [](const std::string& s, std::string_view forbidden) {
    return s.empty() || s.find_first_of(forbidden) != std::string::npos;
  };
  if (media != 1 || bad(out.ufrag, ": \t\r\n") || bad(out.password, " \t\r\n")) {
    return fail("missing or invalid application/ICE credentials");
  }
  return out;
}

std::string Sdp::rewrite(const UdpAddr& addr) const {
  auto ip = normalizeIp(addr.address());
  std::string ipText = ip.to_string();
  const std::string connection = fmt::format("c=IN {} {}", ip.is_v4() ? "IP4" : "IP6", ipText);
  std::string out;
  out.reserve(std::min(text.size() + text.size() / 8, kMaxBody) + 256);
  forEachLine(text, [&](std::string_view line) {
    // Past the body limit the result is refused whatever follows; lines that each grow
    // (a bare "c=" becomes a whole address) must not build megabytes first.
    if (out.size() > kMaxBody) return;
    if (startsWith(line, "a=candidate:") || line == "a=end-of-candidates" || startsWith(line, "a=remote-candidates:")) {
      return;
    }
    if (startsWith(line, "c=")) {
      out += connection;
    } else if (startsWith(line, "m=")) {
      auto f = fields(line);
      for (std::size_t i = 0; i < f.size(); ++i) {
        if (i > 0) out += ' ';
        if (i == 1) out += std::to_string(addr.port());
        else out += f[i];
      }
    } else {
      out += line;
    }
    out += "\r\n";
  });
  out += fmt::format("a=candidate:veldrift 1 UDP 2130706431 {} {} typ host\r\n", ipText, addr.port());
  out += "a=end-of-candidates\r\n";
  return out;
}

Result<UdpAddr> Sdp::backendCandidate(const asio::ip::address& backendIp, const AllowFunc& allow) const {
  auto backend = normalizeIp(backendIp);
  std::optional<UdpAddr> first;
  for (const UdpAddr& c : candidates) {
    auto ip = normalizeIp(c.address());
    if (ip.is_v4() != backend.is_v4()) continue;
    if (allow && !allow(ip)) continue;
    if (ip == backend) return c;
    if (!first) first = c;
  }
  if (first) return *first;
  return fail("BDS supplied no reachable permitted UDP host candidate");
}

}  // namespace vdft::nethernet
