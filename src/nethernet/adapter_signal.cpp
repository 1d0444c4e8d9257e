// The signaling proxy: one join or discovery request forwarded to the BDS, with the SDP of
// a join rewritten in both directions and its negotiation published.
#include <fmt/format.h>

#include "base/strings.hpp"
#include "nethernet/adapter.hpp"
#include "nethernet/bds_client.hpp"
#include "nethernet/decode.hpp"
#include "nethernet/negotiation.hpp"
#include "tunnel/target_check.hpp"

namespace vdft::nethernet {

namespace {

enum class Endpoint { Join, Discovery, Unknown };

Endpoint classify(const Request& req) {
  if (req.method == "POST" && startsWith(req.path, "/v1/join/")) {
    std::string_view id = std::string_view(req.path).substr(9);
    if (!id.empty() && id.find('/') == std::string_view::npos && id != "." && id != "..") return Endpoint::Join;
  }
  if (req.method == "GET" && req.path == "/v1/join") return Endpoint::Discovery;
  return Endpoint::Unknown;
}

bool usable(const UdpAddr& a) { return !a.address().is_unspecified() && a.port() >= 1; }

}  // namespace

void Adapter::availability(bool up) {
  bool wasDown;
  {
    std::lock_guard lock(mu_);
    wasDown = backendDown_;
    backendDown_ = !up;
  }
  if (up && wasDown) emit("BDS reachable again; new negotiations may proceed");
  if (!up && !wasDown) emit("BDS unavailable; signaling returns HTTP 503; tunnel remains active");
}

Result<Adapter::SignalResult> Adapter::signal(BufReader& in, const Request& req) {
  Endpoint kind = classify(req);
  if (kind == Endpoint::Unknown) return fail(httpFailure(404, "unknown NetherNet signaling endpoint"));
  bool join = kind == Endpoint::Join;
  if (join && req.contentLength < 1) return fail(httpFailure(400, "SDP requires Content-Length"));
  auto body = readBody(in, req, kMaxBody);
  if (!body) return std::unexpected(body.error());
  emit(fmt::format("HTTP {} endpoint={}, query={}, body={}B", req.method, join ? "join" : "discovery",
                   req.hasQuery ? "true" : "false", body->size()));
  Context ctx{stop_.get_token(), Clock::now() + opts_.timing.signalTimeout};

  // A join's negotiation socket: released when this request ends unless it was published.
  std::optional<Sdp> offer;
  UdpSocketPtr sock;
  bool reserved = false;
  struct Cleanup {
    Adapter* a;
    bool& reserved;
    UdpSocketPtr& sock;
    ~Cleanup() {
      if (reserved) a->unreserve();
      if (sock) {
        asio::error_code ec;
        sock->close(ec);
      }
    }
  } cleanup{this, reserved, sock};

  std::string outBody = std::move(*body);
  if (join) {
    auto parsed = parseSDP(outBody);
    if (!parsed) return fail(httpFailure(400, parsed.error().message()));
    offer = std::move(*parsed);
    auto s = reserve();
    if (!s) return fail(httpFailure(503, "NetherNet negotiation unavailable"));
    sock = std::move(*s);
    reserved = true;
    auto bridge = bridgeAddr(*sock);
    if (!bridge && bridge.error().is(tunnel::kTargetRefused)) return fail(httpFailure(502, bridge.error().message()));
    if (!bridge) return fail(httpFailure(502, "cannot resolve local UDP bridge route"));
    outBody = offer->rewrite(*bridge);
    if (outBody.size() > kMaxBody) return fail(httpFailure(413, "rewritten SDP body too large"));
  }

  if (!validTarget(req.target)) return fail(httpFailure(400, "invalid request target"));
  BdsRequest breq;
  breq.method = req.method;
  breq.target = req.target;
  breq.headers = *endToEndHeaders(req.headers);
  if (join) {
    std::erase_if(breq.headers, [](const auto& kv) {
      return startsWith(toLower(kv.first), "content-") || kv.first == "Digest";
    });
    breq.headers["Content-Type"] = {"application/sdp"};
  }
  breq.headers["Accept-Encoding"] = {"identity"};
  breq.body = std::move(outBody);

  BdsLimits limits{opts_.timing.bdsConnect, opts_.timing.bdsResponseHeader,
                   std::min(Clock::now() + opts_.timing.bdsRequest, ctx.deadline), kMaxBody};
  auto resp = bdsRoundTrip(backend(), breq, limits, cancelFd_);
  // A backend the check refuses is not down: it was never dialled, and says why.
  if (!resp && resp.error().is(tunnel::kTargetRefused)) return fail(httpFailure(502, resp.error().message()));
  // The server answered, with more head than any answer needs.
  if (!resp && resp.error().is(kBdsHeadTooLarge)) {
    availability(true);
    return fail(httpFailure(502, "invalid, incomplete or oversized BDS response"));
  }
  if (!resp) {
    if (!stop_.stop_requested()) availability(false);
    return fail(httpFailure(503, "BDS unavailable; start or check the local Bedrock server"));
  }
  availability(true);
  emit(fmt::format("BDS endpoint={} returned HTTP {}", join ? "join" : "discovery", resp->status));
  auto decoded = decodeBody(headerGet(resp->headers, "Content-Encoding"), resp->body, resp->bodyFailed);
  if (!decoded) return fail(httpFailure(502, "invalid, incomplete or oversized BDS response"));
  Headers headers = *endToEndHeaders(resp->headers);
  headers.erase("Content-Encoding");

  if (!join || resp->status < 200 || resp->status > 299) {
    return SignalResult{resp->status, std::move(headers), std::move(*decoded), nullptr};
  }

  auto answer = parseSDP(*decoded);
  if (!answer) return fail(httpFailure(502, "invalid BDS SDP answer"));
  auto candidate = answer->backendCandidate(backend().address(), opts_.allowBackend);
  if (!candidate) return fail(httpFailure(502, candidate.error().message()));
  auto pub = opts_.advertise(ctx);
  if (!pub || !usable(*pub)) return fail(httpFailure(502, "cannot resolve public UDP ingress"));
  std::string rewritten = answer->rewrite(*pub);
  if (rewritten.size() > kMaxBody) return fail(httpFailure(502, "rewritten BDS SDP body too large"));
  asio::error_code ec;
  std::uint16_t bridgePort = sock->local_endpoint(ec).port();
  auto n = publish(std::move(sock), *offer, *answer, *candidate);
  if (!n) return fail(httpFailure(502, n.error().message()));
  emit(fmt::format(
      "Negotiation #{} routed through {}; internal UDP port {}, backend={}, bridge port={}; awaiting authenticated UDP",
      (*n)->id, addrText(*pub), candidate->port(), normalizeIp(candidate->address()).to_string(), bridgePort));
  return SignalResult{resp->status, std::move(headers), std::move(rewritten), *n};
}

}  // namespace vdft::nethernet
