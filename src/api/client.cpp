#include "api/client.hpp"

#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::api {

namespace {

bool isInfraStatus(int s) { return s == 500 || s == 502 || s == 503 || s == 504 || (s >= 520 && s <= 524); }

bool isReplayablePost(std::string_view path) {
  path = path.substr(0, path.find('?'));
  for (std::string_view p : {"/api/agent/auth", "/api/agent/refresh", "/api/agent/heartbeat", "/api/agent/telemetry",
                             "/api/agent/device/token"}) {
    if (startsWith(path, p)) return true;
  }
  return false;
}

bool canReplay(std::string_view method, std::string_view path, bool ambiguous) {
  return !ambiguous || method != "POST" || isReplayablePost(path);
}

}  // namespace

std::string APIError::text() const {
  return ErrorMessage.empty() ? fmt::format("HTTP {}", StatusCode) : ErrorMessage;
}

Error APIError::toError() const { return Error(text(), std::string(kCodeAPIError), *this); }

const APIError* asAPIError(const Error& e) { return e.find<APIError>(); }

std::optional<APIError> decodeAPIError(int status, std::string_view body) {
  auto j = parseJson(body);
  if (!j || !j->is_object()) return std::nullopt;
  APIError e;
  e.StatusCode = status;
  if (!readMember(*j, "error", e.ErrorMessage) || e.ErrorMessage.empty()) return std::nullopt;
  if (!readMember(*j, "error_code", e.ErrorCode) ||
      !readMember(*j, "requires_confirmation", e.RequiresConfirmation)) {
    return std::nullopt;
  }
  if (auto it = j->find("active_device"); it != j->end() && !it->is_null()) {
    auto d = decodeDeviceInfo(*it);
    if (!d) return std::nullopt;
    e.ActiveDevice = *d;
  }
  if (auto it = j->find("device_policy"); it != j->end()) {
    auto p = decodeDevicePolicy(*it);
    if (!p) return std::nullopt;
    e.DevicePolicy = *p;
  }
  return e;
}

std::shared_ptr<Client> Client::New(const std::string& primary, const std::string& secondary,
                                    const std::string& token, ClientOptions options) {
  return std::make_shared<Client>(primary, secondary, token, std::move(options));
}

Client::Client(const std::string& primary, const std::string& secondary, const std::string& token,
               ClientOptions options)
    : token_(token),
      requestTimeout_(options.timing.requestTimeout),
      timing_(options.timing),
      transport_(options.timing.transport, std::move(options.resolve)),
      router_(primary.empty() ? std::string(build::kApiPrimary) : primary, secondary,
              options.statePath ? *options.statePath : defaultEndpointStatePath(), options.timing.router,
              std::move(options.clock), std::move(options.logf)) {}

Client::~Client() { retryPendingSave(true); }

#define VDFT_FIELD(Name, member)                          \
  std::string Client::Name() const {                      \
    std::lock_guard lock(mu_);                            \
    return member;                                        \
  }                                                       \
  void Client::Set##Name(std::string v) {                 \
    std::lock_guard lock(mu_);                            \
    member = std::move(v);                                \
  }
VDFT_FIELD(Token, token_)
VDFT_FIELD(RefreshToken, refreshToken_)
VDFT_FIELD(DeviceID, deviceID_)
VDFT_FIELD(WorkspaceID, workspaceID_)
VDFT_FIELD(Platform, platform_)
VDFT_FIELD(AppVersion, appVersion_)
#undef VDFT_FIELD

std::optional<Error> Client::InitError() const {
  std::lock_guard lock(mu_);
  return initError_;
}
void Client::SetInitError(std::optional<Error> e) {
  std::lock_guard lock(mu_);
  initError_ = std::move(e);
}
std::chrono::milliseconds Client::RequestTimeout() const {
  std::lock_guard lock(mu_);
  return requestTimeout_;
}
void Client::SetRequestTimeout(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  requestTimeout_ = d;
}
void Client::SetOnTokenRefresh(TokenRefreshFn fn) {
  std::lock_guard lock(mu_);
  onTokenRefresh_ = std::move(fn);
}
void Client::SetTokenStore(TokenStore store) {
  std::lock_guard lock(mu_);
  tokenStore_ = std::move(store);
  synced_ = {token_, refreshToken_};
}

Result<std::string> Client::Do(std::string_view method, std::string_view path,
                               const std::optional<OrderedJson>& body) {
  if (auto e = InitError()) return fail(*e);
  retryPendingSave(false);
  std::optional<std::string> encoded;
  if (body) encoded = jsonCompact(*body);
  return doWithRetry(method, path, encoded, true);
}

Result<std::string> Client::doWithRetry(std::string_view method, std::string_view path,
                                        const std::optional<std::string>& body, bool allowRefresh) {
  Host h = router_.Pick();
  Attempt r = attempt(h, method, path, body, allowRefresh);
  if (r.failure.empty()) {
    if (r.status != 0) router_.MarkSuccess(h);
    if (r.err) return fail(*r.err);
    return std::move(r.body);
  }
  router_.MarkFailure(h);
  if (!router_.HasSecondary() || !canReplay(method, path, r.ambiguous)) {
    if (router_.HasSecondary()) {
      router_.log(fmt::format("[api] {} {} failed on {} ({}) — not safe to replay elsewhere", method, path,
                              hostText(h), r.failure));
    }
    return fail(finalError(r, method, path, ""));
  }
  Host o = other(h);
  router_.log(fmt::format("[api] failover {}→{} {} {} ({})", hostText(h), hostText(o), method, path, r.failure));
  Attempt r2 = attempt(o, method, path, body, allowRefresh);
  if (r2.failure.empty()) {
    if (r2.status != 0) router_.MarkSuccess(o);
    if (r2.err) return fail(*r2.err);
    return std::move(r2.body);
  }
  router_.MarkFailure(o);
  return fail(finalError(r2, method, path, r.failure));
}

Error Client::finalError(const Attempt& r, std::string_view method, std::string_view path,
                         std::string_view fallback) {
  std::string suffix = fallback.empty() ? "" : " (fallback: " + std::string(fallback) + ")";
  if (r.status < 400) {
    return Error(fmt::format("request failed: {} {}: {}{}", method, path, r.failure, suffix),
                 std::string(kCodeRequestFailed));
  }
  if (auto e = decodeAPIError(r.status, r.body)) return e->toError();
  return Error(fmt::format("HTTP {}: {}{}", r.status, r.body, suffix), std::string(kCodeRequestFailed));
}

Client::Attempt Client::attempt(Host h, std::string_view method, std::string_view path,
                                const std::optional<std::string>& body, bool allowRefresh) {
  SendRequest req;
  std::string usedToken, refreshToken;
  bool shared = false;
  {
    std::lock_guard lock(mu_);
    if (path.find("/auth") != std::string_view::npos) {
      req.limit = timing_.authTimeout;
    } else {
      req.limit = requestTimeout_.count() > 0 ? requestTimeout_ : std::chrono::milliseconds(12'000);
    }
    req.headers.push_back("Content-Type: application/json");
    if (!token_.empty()) req.headers.push_back("Authorization: Bearer " + token_);
    if (!deviceID_.empty()) req.headers.push_back("X-Device-ID: " + deviceID_);
    if (!workspaceID_.empty() && path != "/api/agent/workspaces") {
      req.headers.push_back("X-Workspace-ID: " + workspaceID_);
    }
    usedToken = token_;
    refreshToken = refreshToken_;
    shared = static_cast<bool>(tokenStore_.load);
  }
  req.method = std::string(method);
  req.url = router_.Base(h) + std::string(path);
  req.body = body;
  // A POST that may not be repeated is sent where the transport cannot repeat it unseen.
  req.freshConnection = !canReplay(method, path, true);

  SendResult s = transport_.send(req);
  Attempt r;
  switch (s.kind) {
    case FailKind::Timeout:
      r.failure = "timeout after " + goDuration(req.limit);
      r.ambiguous = true;
      return r;
    case FailKind::Dns: r.failure = "dns: " + s.text; return r;
    case FailKind::Tls: r.failure = "tls: " + s.text; return r;
    case FailKind::Dial: r.failure = "dial: " + s.text; return r;
    case FailKind::Other:
      r.failure = s.text;
      r.ambiguous = true;
      return r;
    case FailKind::None: break;
  }
  r.status = s.status;
  r.body = std::move(s.body);
  if (r.status == 401) {
    // Without a refresh token of its own the client may still find newer stored tokens.
    if (allowRefresh && (!refreshToken.empty() || shared) && refreshAfter401(usedToken)) {
      return attempt(h, method, path, body, false);
    }
    r.err = Error("unauthorized - run 'vdft login' to re-authenticate", std::string(kCodeUnauthorized));
    return r;
  }
  if (isInfraStatus(r.status)) {
    r.failure = fmt::format("HTTP {}", r.status);
    r.ambiguous = true;
    return r;
  }
  if (r.status >= 400) {
    if (auto e = decodeAPIError(r.status, r.body)) {
      r.err = e->toError();
    } else {
      r.err = Error(fmt::format("HTTP {}: {}", r.status, r.body), std::string(kCodeRequestFailed));
    }
  }
  return r;
}

bool Client::refreshAfter401(const std::string& usedToken) {
  std::lock_guard lock(refreshMu_);
  // Another thread refreshed while this request was out: repeat with its token.
  if (Token() != usedToken) return true;
  return renewTokens(usedToken).has_value();
}

Status Client::Refresh() {
  std::lock_guard lock(refreshMu_);
  return renewTokens("");
}

Status Client::renewTokens(const std::string& rejected) {
  TokenStore store;
  {
    std::lock_guard lock(mu_);
    store = tokenStore_;
  }
  if (!store.load) return refreshOnce(nullptr);
  std::shared_ptr<void> held = store.lock ? store.lock() : nullptr;
  // Another process may have refreshed already; with rotating refresh tokens the one this
  // client holds is then spent, and the stored pair is the live one.
  adoptStored(store);
  if (!rejected.empty()) {
    if (Token() != rejected) return {};
    if (RefreshToken().empty()) return fail("no refresh token");
  }
  std::string spent = RefreshToken();
  bool accepted = false;
  Status st = refreshOnce(&accepted);
  // A refresh the service accepted keeps its new tokens in memory even when storing them
  // failed: the stored pair is spent by now.
  if (st || accepted) return st;
  // A process that refreshed without the lock may have won the race for the refresh token:
  // its stored tokens are the ones to use, rather than signing this client out.
  auto now = store.load();
  if (!storedIsNewer(now) || now->refreshToken == spent || now->token == rejected) return st;
  adopt(*now);
  return {};
}

bool Client::storedIsNewer(const std::optional<StoredTokens>& stored) const {
  std::lock_guard lock(mu_);
  return stored && !stored->token.empty() && *stored != synced_;
}

void Client::adoptStored(const TokenStore& store) {
  if (auto stored = store.load(); storedIsNewer(stored)) adopt(*stored);
}

void Client::adopt(const StoredTokens& t) {
  std::lock_guard lock(mu_);
  token_ = t.token;
  if (!t.refreshToken.empty()) refreshToken_ = t.refreshToken;
  synced_ = t;
  pendingSave_ = false;  // the store has moved on; what it holds now is the pair to use
}

void Client::retryPendingSave(bool wait) {
  {
    std::lock_guard lock(mu_);
    if (!pendingSave_ || !onTokenRefresh_) return;
  }
  // A refresh under way saves its own result.
  std::unique_lock refreshing(refreshMu_, std::try_to_lock);
  if (!refreshing.owns_lock()) return;
  TokenStore store;
  TokenRefreshFn cb;
  StoredTokens mine, synced;
  {
    std::lock_guard lock(mu_);
    if (!pendingSave_) return;
    store = tokenStore_;
    cb = onTokenRefresh_;
    mine = {token_, refreshToken_};
    synced = synced_;
  }
  std::shared_ptr<void> held;
  if (store.load) {
    if (store.tryLock && !wait) {
      // Not worth a wait before a request: the next request tries again.
      auto got = store.tryLock();
      if (!got) return;
      held = std::move(*got);
    } else if (store.lock) {
      held = store.lock();
    }
    auto now = store.load();
    if (!now || *now != synced) {
      // Logged out, another login, or a pair stored by another process since: nothing of
      // ours to put back.
      std::lock_guard lock(mu_);
      pendingSave_ = false;
      return;
    }
  }
  if (!cb(mine.token, mine.refreshToken)) return;
  std::lock_guard lock(mu_);
  if (StoredTokens{token_, refreshToken_} == mine) {
    synced_ = mine;
    pendingSave_ = false;
  }
}

void Client::TakeOverUnsaved(Client& previous) {
  if (&previous == this) return;
  StoredTokens unsaved, replaced;
  {
    std::lock_guard lock(previous.mu_);
    if (!previous.pendingSave_) return;
    unsaved = {previous.token_, previous.refreshToken_};
    replaced = previous.synced_;
  }
  TokenStore store;
  {
    std::lock_guard lock(mu_);
    store = tokenStore_;
  }
  if (!store.load) return;
  auto now = store.load();
  {
    // From here on one of the two saves the pair, or neither should (the store moved on: a
    // pair another process stored, another login): two clients saving it would only race.
    std::lock_guard lock(previous.mu_);
    // Refreshed again meanwhile: that newer pair is the live one, and `previous` keeps it.
    if (!previous.pendingSave_ || StoredTokens{previous.token_, previous.refreshToken_} != unsaved) return;
    previous.pendingSave_ = false;
  }
  if (!now || *now != replaced) return;
  {
    std::lock_guard lock(mu_);
    token_ = unsaved.token;
    refreshToken_ = unsaved.refreshToken;
    synced_ = replaced;
    pendingSave_ = true;
  }
  retryPendingSave(false);
}

Status Client::refreshOnce(bool* accepted) {
  OrderedJson body;
  body["refresh_token"] = RefreshToken();
  auto res = doWithRetry("POST", "/api/agent/refresh", jsonCompact(body), false);
  if (!res) return fail(res.error());
  auto auth = decodeAuthResponse(*res);
  if (!auth) return fail(auth.error());
  if (auth->Token.empty()) return fail("refresh returned empty token");
  TokenRefreshFn cb;
  std::string token, refresh;
  {
    std::lock_guard lock(mu_);
    token_ = auth->Token;
    if (!auth->RefreshToken.empty()) refreshToken_ = auth->RefreshToken;
    if (accepted) *accepted = true;
    token = token_;
    refresh = refreshToken_;
    cb = onTokenRefresh_;
  }
  if (!cb) return {};
  Status saved = cb(token, refresh);
  // Once more before the request fails with it: a save that fails for a moment (a file
  // another program holds open) must not cost the only live pair.
  if (!saved) saved = cb(token, refresh);
  std::lock_guard lock(mu_);
  if (saved) {
    synced_ = {token, refresh};
    pendingSave_ = false;
  } else {
    // The store still holds the spent pair: this one is the only live copy until it is saved.
    pendingSave_ = true;
  }
  return saved;
}

}  // namespace vdft::api
