// NameResolver's callers and their queries: who joins which query, what an answer of one
// family does, what each caller is handed at its deadline, and the public operations.
#include "platform/resolver.hpp"

#include "platform/socket_os.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

#include "platform/address_order.hpp"
#include "platform/resolver_impl.hpp"

namespace vdft::platform {

using Addresses = NameResolver::Addresses;
using Clock = NameResolver::Clock;
using Fallback = NameResolver::Fallback;

namespace resolver_detail {

Failure noSuchHost() { return {"no such host", "", true}; }
Failure timedOut() { return {"i/o timeout", kLookupTimeout}; }
Failure canceled() { return {"operation was canceled", kLookupCanceled}; }

Result<Addresses> inWords(const std::string& host, const Answer& a) {
  if (a) return *a;
  return fail(Error(fmt::format("lookup {}: {}", host, a.error().reason), a.error().code));
}

Failure failureFor(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME: return noSuchHost();
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
    // c-ares ends a query with ECONNREFUSED once no server has given a usable answer: each
    // answered SERVFAIL, REFUSED or NOTIMP (it moves on to the next server on those, so their
    // own codes never reach here), or refused the datagram.
    case ARES_ECONNREFUSED: return {"server misbehaving", ""};
    case ARES_ETIMEOUT: return timedOut();
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION: return canceled();
    default: break;
  }
  std::string text = ::ares_strerror(status);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  if (!text.empty() && text.back() == '.') text.pop_back();
  return {text, ""};
}

std::string keyOf(std::string_view host) {
  std::string k(host);
  for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

std::string_view withoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool isLocalDomain(std::string_view key) {
  key = withoutFinalDot(key);
  return key == "local" || key.ends_with(".local");
}

Answer compose(const Query& q) {
  Addresses all = q.family[1].addrs;
  all.insert(all.end(), q.family[0].addrs.begin(), q.family[0].addrs.end());
  if (!all.empty()) return all;
  // A name the server says does not exist does not, whatever the other family's fate.
  if (q.family[0].status == ARES_ENOTFOUND || q.family[1].status == ARES_ENOTFOUND) return std::unexpected(noSuchHost());
  if (!q.family[0].done || !q.family[1].done) return std::unexpected(timedOut());
  // Otherwise the first real failure.
  for (const auto& f : q.family) {
    Failure fl = failureFor(f.status);
    if (!fl.noSuchHost) return std::unexpected(fl);
  }
  return std::unexpected(noSuchHost());
}

}  // namespace resolver_detail

using namespace resolver_detail;

namespace {

Addresses collect(const ares_addrinfo* info) {
  Addresses out;
  for (const ares_addrinfo_node* n = info ? info->nodes : nullptr; n != nullptr; n = n->ai_next) {
    std::optional<asio::ip::address> a;
    if (n->ai_family == AF_INET && n->ai_addr != nullptr) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (n->ai_family == AF_INET6 && n->ai_addr != nullptr) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      a = asio::ip::address_v6(b, sa->sin6_scope_id);
    }
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  return out;
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    initSockets();
    ::ares_library_init(ARES_LIB_INIT_ALL);
  });
}

std::filesystem::path pathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

bool NameResolver::State::finish(Result<Addresses> r) {
  Done d;
  {
    std::lock_guard lock(mu);
    if (finished) return false;
    finished = true;
    d = std::move(done);
  }
  if (d) d(std::move(r));
  return true;
}

bool NameResolver::State::isFinished() {
  std::lock_guard lock(mu);
  return finished;
}

// Delivery (any thread, without `mu`).
void NameResolver::Impl::complete(std::vector<Delivery>& out) {
  for (auto& d : out) {
    if (d.sort && d.answer) sortByPreference(*d.answer);
    for (auto& w : d.waiters) w->finish(inWords(w->host, d.answer));
  }
}

// Resolver thread, under `mu`, the configuration just looked at: a caller joins the running
// query of its name when that was asked under the same configuration (the same channel and
// hosts file), or starts a new one. A query of an older configuration keeps its callers.
void NameResolver::Impl::attachLocked(const std::shared_ptr<State>& s, std::vector<std::shared_ptr<Query>>& begin) {
  const std::string key = keyOf(s->host);
  auto& q = queries[key];
  if (q && q->generation != generation) q = nullptr;
  if (!q) {
    q = std::make_shared<Query>();
    q->key = key;
    q->generation = generation;
    begin.push_back(q);
  } else if (q->begun) {
    s->lateJoiner = true;
  }
  s->query = q;
  q->waiters.push_back(s);
}

// Under `mu`: the query's callers get `a`. When it is a failure, a caller that joined the
// query late (it has not had a whole query of its own) and still has time asks again; one
// that may ask the system's resolver goes on there: a name the servers do not know, or
// servers that failed or never answered (a LAN without a reachable name server still has
// nsswitch's and the local network's names). The caller's own deadline still holds.
void NameResolver::Impl::finishQueryLocked(Query& q, Answer a, bool sort, std::vector<Delivery>& out) {
  q.delivered = true;
  if (auto it = queries.find(q.key); it != queries.end() && it->second.get() == &q) queries.erase(it);
  Delivery d{std::move(a), sort, {}};
  const Clock::time_point now = Clock::now();
  for (auto& w : q.waiters) {
    if (w->isFinished() || w->query.get() != &q) continue;  // gone, or moved to the system's resolver
    w->query.reset();
    if (!d.answer && d.answer.error().code != kLookupCanceled && !stopping) {
      if (w->lateJoiner && !d.answer.error().noSuchHost && now < w->deadline) {
        w->lateJoiner = false;
        arriving.push_back(w);  // the thread's next round gives it a query of its own
        continue;
      }
      if (w->fallback == Fallback::system) {
        handOffLocked(w, q.key);
        continue;
      }
    }
    d.waiters.push_back(w);
  }
  q.waiters.clear();
  if (!d.waiters.empty()) out.push_back(std::move(d));
}

// One family's answer (resolver thread, from c-ares' callback). Both families in, or a "no
// such domain" for either (the name has no addresses of any family), end the query.
void NameResolver::Impl::answered(const std::shared_ptr<Query>& q, int f, int status, Addresses addrs) {
  std::vector<Delivery> out;
  {
    std::lock_guard lock(mu);
    auto& fam = q->family[f];
    fam.done = true;
    fam.status = status;
    fam.addrs = std::move(addrs);
    if (!fam.addrs.empty() && !q->firstAddresses) q->firstAddresses = Clock::now();
    const bool unknown = status == ARES_ENOTFOUND && q->family[1 - f].addrs.empty();
    if (!q->delivered && ((q->family[0].done && q->family[1].done) || unknown)) {
      Answer a = compose(*q);
      const bool sort = a.has_value();
      finishQueryLocked(*q, std::move(a), sort, out);
    }
  }
  complete(out);
}

void NameResolver::Impl::onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  std::unique_ptr<Sub> sub(static_cast<Sub*>(arg));
  Addresses addrs;
  if (status == ARES_SUCCESS) addrs = collect(res);
  if (res != nullptr) ::ares_freeaddrinfo(res);
  if (status == ARES_SUCCESS && addrs.empty()) status = ARES_ENODATA;
  --sub->channel->running;
  sub->impl->answered(sub->query, sub->family, status, std::move(addrs));
}

void NameResolver::Impl::beginQuery(const std::shared_ptr<Query>& q) {
  std::vector<Delivery> out;
  const std::vector<asio::ip::address>* listed = hosts.find(q->key);
  std::optional<Answer> now;
  bool sort = true;
  if (listed != nullptr) {
    now = Answer(*listed);
  } else if (withoutFinalDot(q->key) == "localhost") {
    // Never sent to a name server, and loopback even when the hosts file forgets it.
    now = Answer(Addresses{asio::ip::address_v6::loopback(), asio::ip::address_v4::loopback()});
  }
  Channel* ch = nullptr;
  if (!now) {
    int status = ARES_SUCCESS;
    ch = ensureChannel(status);
    if (ch == nullptr) {
      now = Answer(std::unexpected(failureFor(status)));
      sort = false;
    }
  }
  {
    std::lock_guard lock(mu);
    q->begun = true;
    q->channel = ch;
    const bool wanted = std::any_of(q->waiters.begin(), q->waiters.end(),
                                    [](const std::shared_ptr<State>& w) { return !w->isFinished(); });
    if (!wanted) {
      finishQueryLocked(*q, std::unexpected(canceled()), false, out);
      return;
    }
    if (now) {
      finishQueryLocked(*q, std::move(*now), sort, out);
    } else {
      stats.queries += 2;
      ch->running += 2;
    }
  }
  if (now) {
    complete(out);
    return;
  }
  for (int f : {0, 1}) {
    ares_addrinfo_hints hints{};
    hints.ai_family = f == 0 ? AF_INET : AF_INET6;
    hints.ai_flags = ARES_AI_NOSORT;  // the union is sorted once both are in
    // The callback may run at once, inside this call.
    ::ares_getaddrinfo(ch->ch, q->key.c_str(), nullptr, &hints, &Impl::onAnswer, new Sub{this, q, f, ch});
  }
}

// Callers past their deadline get what has arrived; queries whose other family has had its
// time are answered with the one that came; local targets the servers have given nothing by
// their fallback time go on to the system's resolver.
void NameResolver::Impl::settle(Clock::time_point now) {
  std::vector<Delivery> out;
  {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Query>> partial;
    for (auto& [key, q] : queries) {
      std::erase_if(q->waiters, [](const std::shared_ptr<State>& w) { return w->isFinished(); });
      if (q->firstAddresses && now >= *q->firstAddresses + settings.otherFamilyWait) partial.push_back(q);
    }
    for (auto& q : partial) finishQueryLocked(*q, compose(*q), true, out);
    for (auto& w : waiting) {
      if (w->fallback != Fallback::system || !w->query || now < w->fallbackAt || w->query->firstAddresses) continue;
      if (w->isFinished()) continue;
      auto q = std::move(w->query);  // the query goes on for its other callers
      std::erase(q->waiters, w);
      handOffLocked(w, q->key);
    }
    std::map<Query*, std::size_t> byQuery;  // callers of one query share one answer
    std::erase_if(waiting, [&](const std::shared_ptr<State>& w) {
      if (w->isFinished()) return true;
      if (now < w->deadline) return false;
      Query* q = w->query.get();
      auto [it, added] = byQuery.try_emplace(q, out.size());
      if (added) {
        Answer a = q != nullptr ? compose(*q) : Answer(std::unexpected(timedOut()));
        const bool sort = a.has_value();
        out.push_back(Delivery{std::move(a), sort, {}});
      }
      out[it->second].waiters.push_back(w);
      return true;
    });
    // Callers that left may have freed a slot of the system's resolver.
    spawnSystemThreadsLocked();
  }
  complete(out);
}

Clock::time_point NameResolver::Impl::nextWake() const {
  std::lock_guard lock(mu);
  Clock::time_point at = Clock::time_point::max();
  for (const auto& w : waiting) {
    at = std::min(at, w->deadline);
    if (w->fallback == Fallback::system && w->query && !w->query->firstAddresses) at = std::min(at, w->fallbackAt);
  }
  for (const auto& [key, q] : queries) {
    if (q->firstAddresses) at = std::min(at, *q->firstAddresses + settings.otherFamilyWait);
  }
  return at;
}

// The caller's own deadline, when the resolver's thread is late for it.
void NameResolver::Impl::expire(const std::shared_ptr<State>& w) {
  Answer a = std::unexpected(timedOut());
  {
    std::lock_guard lock(mu);
    if (w->query) a = compose(*w->query);
  }
  if (a) sortByPreference(*a);
  if (w->finish(inWords(w->host, a))) wake();
}

void NameResolver::Lookup::cancel() const {
  if (!s_) return;
  if (s_->finish(inWords(s_->host, Answer(std::unexpected(canceled()))))) {
    if (auto owner = s_->owner.lock()) owner->wake();
  }
}

NameResolver::NameResolver() : NameResolver(Settings{}) {}

NameResolver::NameResolver(Settings settings) : impl_(std::make_shared<Impl>()) {
  initLibrary();
  impl_->settings = std::move(settings);
  const auto& s = impl_->settings;
  impl_->hostsPath = s.hostsFile.empty() ? systemHostsPath() : pathOf(s.hostsFile);
#ifdef _WIN32
  if (!s.resolvConf.empty()) impl_->resolvPath = pathOf(s.resolvConf);
#else
  impl_->resolvPath = pathOf(s.resolvConf.empty() ? std::string("/etc/resolv.conf") : s.resolvConf);
#endif
  if (!wakePair(impl_->wakeRead, impl_->wakeWrite)) {
    // Without a wake-up the thread still notices new work, at its next poll round.
    impl_->wakeRead = impl_->wakeWrite = -1;
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

NameResolver::~NameResolver() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake();
  impl_->thread.join();
}

NameResolver::Lookup NameResolver::start(std::string host, Clock::time_point deadline, Done done, Fallback fallback) {
  auto s = std::make_shared<State>();
  s->host = std::move(host);
  s->deadline = deadline;
  s->fallback = fallback;
  s->owner = impl_;
  s->done = std::move(done);
  std::error_code ec;
  auto literal = asio::ip::make_address(s->host, ec);
  if (!ec) {
    s->finish(Addresses{literal});  // nobody to ask
    return Lookup(std::move(s));
  }
  if (fallback == Fallback::system) {
    const auto now = Clock::now();
    const auto left = deadline > now ? deadline - now : Clock::duration::zero();
    s->fallbackAt = now + std::min<Clock::duration>(impl_->settings.tryTimeout, left / 2);
  }
  bool refused;
  {
    std::lock_guard lock(impl_->mu);
    refused = impl_->stopping;
    if (!refused) {
      impl_->waiting.push_back(s);
      const std::string key = keyOf(s->host);
      if (fallback == Fallback::system && isLocalDomain(key)) impl_->handOffLocked(s, key);
      else impl_->arriving.push_back(s);  // joined by the thread, once it has looked at the configuration
    }
  }
  if (refused) s->finish(inWords(s->host, Answer(std::unexpected(canceled()))));
  else impl_->wake();
  return Lookup(std::move(s));
}

Result<Addresses> NameResolver::lookup(const std::string& host, Clock::time_point deadline, std::stop_token stop,
                                       Fallback fallback) {
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Addresses>> result;
  };
  auto sync = std::make_shared<Sync>();
  if (stop.stop_requested()) return inWords(host, Answer(std::unexpected(canceled())));  // not even asked
  Lookup l = start(
      host, deadline,
      [sync](Result<Addresses> r) {
        std::lock_guard lock(sync->mu);
        sync->result = std::move(r);
        sync->cv.notify_all();  // under the lock: the waiter owns `sync` only through this share
      },
      fallback);
  std::stop_callback onStop(stop, [&l] { l.cancel(); });
  std::unique_lock lock(sync->mu);
  auto ready = [&] { return sync->result.has_value(); };
  if (deadline == Clock::time_point::max()) {
    sync->cv.wait(lock, ready);
  } else if (!sync->cv.wait_until(lock, deadline, ready)) {
    // The deadline holds even should the resolver's thread be late to notice it.
    lock.unlock();
    impl_->expire(l.s_);
    lock.lock();
    sync->cv.wait(lock, ready);
  }
  return std::move(*sync->result);
}

NameResolver::Stats NameResolver::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

NameResolver& systemResolver() {
  // Never destroyed: its thread may still be polling at process exit.
  static NameResolver* r = new NameResolver();
  return *r;
}

}  // namespace vdft::platform
