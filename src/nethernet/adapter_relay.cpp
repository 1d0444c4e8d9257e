// Negotiations and the UDP relay: player datagrams are accepted only after an ICE check
// authenticated with the BDS's credentials has bound their flow source to a negotiation.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/error_text.hpp"
#include "nethernet/adapter.hpp"
#include "nethernet/negotiation.hpp"
#include "nethernet/stun.hpp"
#include "tunnel/target_check.hpp"

#ifdef _WIN32
#include <mstcpip.h>
#include <winsock2.h>
#endif

namespace vdft::nethernet {

namespace {
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kDatagramMax = 65535;
}  // namespace

void disableUDPReset(asio::ip::udp::socket& sock) {
#ifdef _WIN32
  BOOL off = FALSE;
  DWORD bytes = 0;
  WSAIoctl(sock.native_handle(), SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &bytes, nullptr, nullptr);
#else
  (void)sock;  // Linux does not turn ICMP errors into resets on unconnected sockets.
#endif
}

Result<Adapter::UdpSocketPtr> Adapter::reserve() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || sessions_.size() + static_cast<std::size_t>(pending_) >= kMaxNegotiations) {
      return fail("negotiation limit reached or adapter stopped");
    }
    ++pending_;
  }
  auto sock = std::make_unique<asio::ip::udp::socket>(io_);
  asio::error_code ec;
  bool v4 = hasIPv4Form(backend().address());
  sock->open(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) {
    sock->bind({v4 ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v6::any()), 0},
               ec);
  }
  if (ec) {
    unreserve();
    return fail(errorf("listen udp: {}", errorCodeText(ec)));
  }
  disableUDPReset(*sock);
  sock->set_option(asio::socket_base::receive_buffer_size(kNegotiationBufferBytes), ec);
  sock->set_option(asio::socket_base::send_buffer_size(kNegotiationBufferBytes), ec);
  return sock;
}

void Adapter::unreserve() {
  std::lock_guard lock(mu_);
  --pending_;
}

Result<UdpAddr> Adapter::bridgeAddr(const asio::ip::udp::socket& sock) {
  // Connecting a UDP socket sends nothing; it only asks the system for the route's source.
  asio::io_context probeIo;
  asio::ip::udp::socket probe(probeIo);
  asio::error_code ec;
  UdpAddr target = backend();
  target.address(normalizeIp(target.address()));
  if (auto st = tunnel::checkLocalTarget(target.address()); !st) return std::unexpected(st.error());
  probe.open(target.protocol(), ec);
  if (!ec) probe.connect(target, ec);
  if (ec) return fail(errorf("dial udp {}: {}", addrText(target), errorCodeText(ec)));
  auto local = probe.local_endpoint(ec);
  if (ec) return fail(errorf("dial udp {}: {}", addrText(target), errorCodeText(ec)));
  auto mine = sock.local_endpoint(ec);
  if (ec) return fail(errorf("negotiation socket: {}", errorCodeText(ec)));
  return UdpAddr(local.address(), mine.port());
}

Result<std::shared_ptr<Adapter::Negotiation>> Adapter::publish(UdpSocketPtr sock, const Sdp& offer, const Sdp& answer,
                                                               const UdpAddr& candidate) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("adapter stopped");
  if (sessions_.contains(answer.ufrag)) return fail("duplicate server ICE credentials");
  auto n = std::make_shared<Negotiation>();
  n->id = ++serial_;
  asio::error_code ec;
  n->local = sock->local_endpoint(ec);
  n->conn = std::move(sock);
  n->peer = UdpAddr(normalizeIp(candidate.address()), candidate.port());
  n->username = answer.ufrag + ":" + offer.ufrag;
  n->password = answer.password;
  n->last = Clock::now();
  sessions_[answer.ufrag] = n;
  // Spawned under mu so that close(), which takes the sessions under mu, always posts the
  // socket's close after this task has started.
  asio::co_spawn(io_, backendLoop(n), closeOnEscape("relay of negotiation #" + std::to_string(n->id)));
  return n;
}

void Adapter::closeOnIo(std::shared_ptr<Negotiation> n) {
  asio::post(io_, [n = std::move(n)] {
    asio::error_code ec;
    n->conn->close(ec);
  });
}

void Adapter::removeNegotiation(const std::shared_ptr<Negotiation>& n) {
  bool found = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second == n) {
        if (n->pub) routes_.erase(*n->pub);
        sessions_.erase(it);
        found = true;
        break;
      }
    }
  }
  if (found) closeOnIo(n);
}

void Adapter::rejectLocked(const std::string& reason) { ++rejected_[reason]; }

asio::awaitable<void> Adapter::udpLoop() {
  std::vector<std::uint8_t> buf(kDatagramMax);
  UdpAddr source;
  while (true) {
    auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), source, useTuple);
    if (ec) {
      if (stop_.stop_requested() || !udp_.is_open()) co_return;
      continue;
    }
    forward(source, std::span<const std::uint8_t>(buf.data(), n));
  }
}

void Adapter::forward(const UdpAddr& source, std::span<const std::uint8_t> d) {
  if (d.empty()) return;
  std::shared_ptr<Negotiation> n;
  if (d.size() >= 2 && d[0] == 0x00 && d[1] == 0x01) {
    auto req = bindingRequest(d);
    std::unique_lock lock(mu_);
    if (!req) {
      rejectLocked("invalid STUN");
      return;
    }
    auto colon = req->username.find(':');
    if (colon != std::string::npos) {
      auto it = sessions_.find(req->username.substr(0, colon));
      if (it != sessions_.end() && it->second->username == req->username) n = it->second;
    }
    if (!n) {
      rejectLocked("unknown ICE");
      return;
    }
    // The HMAC is computed under the lock only to keep this path simple; it is a few
    // microseconds and touches no socket.
    if (!checkMessageIntegrity(req->message, n->password)) {
      rejectLocked("invalid integrity");
      return;
    }
    bool wasUnbound = !n->pub;
    if (!n->pub && !routes_.contains(source) && routes_.size() >= kMaxRoutes) {
      rejectLocked("session limit");
      return;
    }
    if (n->pub) routes_.erase(*n->pub);
    if (auto other = routes_.find(source); other != routes_.end() && other->second != n) {
      other->second->pub.reset();
    }
    n->pub = source;
    n->last = Clock::now();
    routes_[source] = n;
    lock.unlock();
    if (wasUnbound) emit(fmt::format("Negotiation #{}: authenticated UDP established", n->id));
  } else {
    std::lock_guard lock(mu_);
    auto it = routes_.find(source);
    if (it == routes_.end()) {
      rejectLocked("unassociated");
      return;
    }
    if (d[0] < 4 && !looksLikeSTUN(d)) {
      rejectLocked("invalid STUN");
      return;
    }
    n = it->second;
  }

  // The candidate was picked by the caller's filter; what is sent to must pass the check.
  std::string failure;
  if (auto st = tunnel::checkLocalTarget(n->peer.address()); !st) {
    failure = st.error().message();
  } else {
    asio::error_code ec;
    n->conn->send_to(asio::buffer(d.data(), d.size()), n->peer, 0, ec);
    if (ec) failure = errorCodeText(ec);
  }
  std::unique_lock lock(mu_);
  if (!failure.empty()) {
    rejectLocked("backend UDP send");
    if (!n->sendErrorLogged) {
      n->sendErrorLogged = true;
      lock.unlock();
      emit(fmt::format("Negotiation #{}: backend UDP send {} -> {} failed: {}", n->id, addrText(n->local),
                       addrText(n->peer), failure));
    }
    return;
  }
  n->last = Clock::now();
  if (!looksLikeSTUN(d)) ++n->in;
}

asio::awaitable<void> Adapter::backendLoop(std::shared_ptr<Negotiation> n) {
  std::vector<std::uint8_t> buf(kDatagramMax);
  UdpAddr source;
  while (true) {
    auto [ec, size] = co_await n->conn->async_receive_from(asio::buffer(buf), source, useTuple);
    if (ec) {
      if (!n->conn->is_open() || stop_.stop_requested()) co_return;
      continue;
    }
    if (UdpAddr(normalizeIp(source.address()), source.port()) != n->peer) continue;
    std::optional<UdpAddr> pub;
    {
      std::lock_guard lock(mu_);
      n->last = Clock::now();
      pub = n->pub;
    }
    if (!pub) continue;
    auto d = std::span<const std::uint8_t>(buf.data(), size);
    udp_.send_to(asio::buffer(d.data(), d.size()), *pub, 0, ec);
    if (!ec && !looksLikeSTUN(d)) {
      std::lock_guard lock(mu_);
      ++n->out;
    }
  }
}

asio::awaitable<void> Adapter::sweepLoop() {
  while (!stop_.stop_requested()) {
    sweepTimer_.expires_after(opts_.timing.sweepEvery);
    co_await sweepTimer_.async_wait(useTuple);
    if (stop_.stop_requested()) co_return;
    sweep(Clock::now());
  }
}

void Adapter::sweep(Clock::time_point now) {
  std::vector<std::string> negotiationLines, rejectLines;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto& n = it->second;
      if (now - n->last >= opts_.timing.idleExpiry) {
        if (n->pub) routes_.erase(*n->pub);
        asio::error_code ec;
        n->conn->close(ec);  // the sweep runs on the io thread, which owns the socket
        negotiationLines.push_back(
            fmt::format("Negotiation #{} expired; data in/out={}/{} packets (STUN excluded)", n->id, n->in, n->out));
        it = sessions_.erase(it);
        continue;
      }
      if (n->in + n->out > 0) {
        negotiationLines.push_back(
            fmt::format("Negotiation #{}: data in/out={}/{} packets (STUN excluded)", n->id, n->in, n->out));
      }
      ++it;
    }
    for (const auto& [reason, count] : rejected_) rejectLines.push_back(fmt::format("UDP rejected: {}={}", reason, count));
    rejected_.clear();
  }
  for (const auto& l : negotiationLines) emit(l);
  for (const auto& l : rejectLines) emit(l);
}

}  // namespace vdft::nethernet
