#include "nethernet/sdp.hpp"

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
  std::string text;
  text.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text += body[i];
  }
  Sdp out;
  out.lines = split(text, "\n");
  int media = 0;
  bool haveUfrag = false, havePwd = false;
  for (const std::string& line : out.lines) {
    if (line.find('\r') != std::string::npos) return fail("invalid SDP line ending");
    if (startsWith(line, "m=")) {
      auto f = fields(line);
      if (f.size() < 4 || f[0] != "m=application") return fail("expected one application media section");
      ++media;
    } else if (startsWith(line, "a=ice-ufrag:")) {
      if (haveUfrag) return fail("duplicate ICE ufrag");
      haveUfrag = true;
      out.ufrag = line.substr(12);
    } else if (startsWith(line, "a=ice-pwd:")) {
      if (havePwd) return fail("duplicate ICE password");
      havePwd = true;
      out.password = line.substr(10);
    } else if (startsWith(line, "a=candidate:")) {
      auto f = fields(line);
      if (f.size() < 8 || f[1] != "1" || !equalFold(f[2], "udp") || f[6] != "typ" || f[7] != "host") continue;
      auto port = parsePort(f[5]);
      auto ip = parseIp(f[4]);
      if (port && ip) out.candidates.emplace_back(*ip, *port);
    }
  }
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
  std::vector<std::string> out;
  out.reserve(lines.size() + 2);
  for (const std::string& line : lines) {
    if (line.empty() || startsWith(line, "a=candidate:") || line == "a=end-of-candidates" ||
        startsWith(line, "a=remote-candidates:")) {
      continue;
    }
    if (startsWith(line, "c=")) {
      out.push_back(fmt::format("c=IN {} {}", ip.is_v4() ? "IP4" : "IP6", ipText));
    } else if (startsWith(line, "m=")) {
      auto f = fields(line);
      std::vector<std::string> parts(f.begin(), f.end());
      if (parts.size() > 1) parts[1] = std::to_string(addr.port());
      out.push_back(join(parts, " "));
    } else {
      out.push_back(line);
    }
  }
  out.push_back(fmt::format("a=candidate:veldrift 1 UDP 2130706431 {} {} typ host", ipText, addr.port()));
  out.push_back("a=end-of-candidates");
  return join(out, "\r\n") + "\r\n";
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
