#include "api/transport.hpp"

#include <array>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/error_text.hpp"
#include "base/strings.hpp"

namespace vdft::api {

namespace {

using SteadyClock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

enum class Abort { None, Dial, Tls, Headers, Cancelled };

struct Call {
  SteadyClock::time_point start;
  const TransportTiming* timing = nullptr;
  CURL* h = nullptr;
  std::string body;
  bool truncated = false;
  bool requestSent = false;  // a connection is ready (new or reused) and the request goes out
  SteadyClock::time_point sentAt;
  bool headersSeen = false;
  Abort abort = Abort::None;
  const Signal* cancel = nullptr;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  size_t len = size * n;
  size_t room = kMaxResponseBody - call->body.size();
  if (len > room) {
    call->body.append(data, room);
    call->truncated = true;
    return 0;  // stop reading; the cut body is the answer
  }
  call->body.append(data, len);
  return len;
}

size_t onHeader(char*, size_t size, size_t n, void* user) {
  static_cast<Call*>(user)->headersSeen = true;
  return size * n;
}

int onPrereq(void* user, char*, char*, int, int) {
  auto* call = static_cast<Call*>(user);
  call->requestSent = true;
  call->sentAt = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// Enforces the phase limits that curl has no option for: TCP set-up, TLS handshake and
// the wait for the response headers.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<Call*>(user);
  if (call->cancel != nullptr && call->cancel->fired()) {
    call->abort = Abort::Cancelled;
    return 1;
  }
  auto now = SteadyClock::now();
  const auto& t = *call->timing;
  if (!call->requestSent) {
    curl_off_t connectUs = 0;
    curl_easy_getinfo(call->h, CURLINFO_CONNECT_TIME_T, &connectUs);
    if (connectUs == 0) {
      if (now - call->start > t.connect) {
        call->abort = Abort::Dial;
        return 1;
      }
    } else if (now - (call->start + std::chrono::microseconds(connectUs)) > t.tlsHandshake) {
      call->abort = Abort::Tls;
      return 1;
    }
    return 0;
  }
  if (!call->headersSeen && now - call->sentAt > t.responseHeaders) {
    call->abort = Abort::Headers;
    return 1;
  }
  return 0;
}

struct UrlParts {
  std::string host;
  long port = 0;
};
std::optional<UrlParts> parseUrl(const std::string& url);

// The address a connection went to: the IP and port curl reports, or the URL's host and
// port before curl knew them; "" when neither is known.
std::string dialAddress(CURL* h, const std::string& url) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  std::string host = ip != nullptr ? ip : "";
  if (host.empty() || port == 0) {
    auto parts = parseUrl(url);
    if (!parts) return "";
    host = parts->host;
    port = parts->port;
  }
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// "dial tcp 127.0.0.1:443: connect: connection refused" from the socket error, or curl's
// own text when there is none.
std::string dialText(CURL* h, const std::string& url, const std::string& fallback) {
  long osErr = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
  if (osErr == 0) return fallback;
  std::string addr = dialAddress(h, url);
  if (addr.empty()) return fallback;
  return fmt::format("dial tcp {}: connect: {}", addr, osErrorText(static_cast<int>(osErr)));
}

// "dial tcp 127.0.0.1:443: i/o timeout": the address, not the request's whole URL, which the
// message names already as method and path.
std::string dialTimeoutText(CURL* h, const std::string& url) {
  std::string addr = dialAddress(h, url);
  return addr.empty() ? std::string("dial tcp: i/o timeout") : fmt::format("dial tcp {}: i/o timeout", addr);
}

std::optional<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlParts{host, std::strtol(port, nullptr, 10)};
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

struct Transport::Impl {
  TransportTiming timing;
  ResolveFn resolve;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  std::mutex poolMu;
  std::vector<CURL*> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<std::size_t>(data)].unlock();
  }

  CURL* take() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    std::lock_guard lock(poolMu);
    if (idle.size() < 4) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

Transport::Transport(TransportTiming timing, ResolveFn resolve) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->timing = timing;
  impl_->resolve = std::move(resolve);
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Transport::~Transport() {
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
  impl_->idle.clear();
  curl_share_cleanup(impl_->share);
}

SendResult Transport::send(const SendRequest& req) {
  SendResult out;
  const auto& t = impl_->timing;
  if (req.cancel != nullptr && req.cancel->fired()) {
    out.kind = FailKind::Cancelled;
    out.text = "cancelled";
    return out;
  }

  curl_slist* resolveList = nullptr;
  if (impl_->resolve) {
    auto parts = parseUrl(req.url);
    if (!parts) {
      out.kind = FailKind::Other;
      out.text = "parse " + req.url + ": invalid URL";
      return out;
    }
    auto addrs = impl_->resolve(parts->host);
    if (!addrs) {
      out.kind = FailKind::Dns;
      out.text = addrs.error().message();
      return out;
    }
    std::string entry = fmt::format("{}:{}:{}", parts->host, parts->port, join(*addrs, ","));
    resolveList = curl_slist_append(nullptr, entry.c_str());
  }

  CURL* h = impl_->take();
  if (h == nullptr) {
    curl_slist_free_all(resolveList);
    out.kind = FailKind::Other;
    out.text = "cannot create an HTTP handle";
    return out;
  }
  curl_easy_reset(h);

  Call call;
  call.timing = &t;
  call.h = h;
  call.cancel = req.cancel;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& hdr : req.headers) headers = curl_slist_append(headers, hdr.c_str());
  // Only the headers the client sets itself go out.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.limit.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((t.connect + t.tlsHandshake).count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(t.keepAlive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(t.keepAlive.count()));
  // Idle connections cached for both endpoints together.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(t.maxIdlePerHost * 2));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &call);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (resolveList != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolveList);
  if (req.freshConnection) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // Closed after use rather than cached: it would only sit idle beside the shared ones,
    // holding a connection open on the service.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Also keeps a GET that carries a body a GET (setting the body alone would make it a POST).
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method != "GET" && req.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  call.start = SteadyClock::now();
  CURLcode rc = curl_easy_perform(h);
  auto elapsed = SteadyClock::now() - call.start;
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && call.truncated)) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    out.status = static_cast<int>(status);
    out.body = std::move(call.body);
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && call.abort == Abort::Cancelled) {
    out.kind = FailKind::Cancelled;
    out.text = "cancelled";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && call.abort != Abort::None) {
    switch (call.abort) {
      case Abort::Dial:
        out.kind = FailKind::Dial;
        out.text = dialTimeoutText(h, req.url);
        break;
      case Abort::Tls:
        out.kind = FailKind::Other;
        out.text = "tls handshake timeout";
        break;
      default:
        out.kind = FailKind::Other;
        out.text = "timeout awaiting response headers";
    }
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (elapsed + std::chrono::milliseconds(20) >= req.limit) {
      out.kind = FailKind::Timeout;
    } else if (!call.requestSent) {
      curl_off_t connectUs = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
      out.kind = connectUs == 0 ? FailKind::Dial : FailKind::Other;
      out.text = connectUs == 0 ? dialTimeoutText(h, req.url) : "tls handshake timeout";
    } else {
      out.kind = FailKind::Other;
      out.text = text;
    }
  } else if (rc == CURLE_COULDNT_RESOLVE_HOST) {
    out.kind = FailKind::Dns;
    out.text = text;
  } else if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    out.kind = FailKind::Tls;
    out.text = "tls: failed to verify certificate: " + text;
  } else if (rc == CURLE_COULDNT_CONNECT) {
    out.kind = FailKind::Dial;
    out.text = dialText(h, req.url, text);
  } else {
    out.kind = FailKind::Other;
    out.text = text;
  }

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolveList);
  impl_->give(h);
  return out;
}

}  // namespace vdft::api
