#include "platform/resolver.hpp"

#include "platform/socket_os.hpp"

#include <ares.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/address_order.hpp"
#include "platform/hosts_file.hpp"
#include "platform/system_lookup.hpp"

namespace vdft::platform {

using Addresses = NameResolver::Addresses;
using Clock = NameResolver::Clock;
using Fallback = NameResolver::Fallback;

namespace {

// Why a lookup failed, before it is put in one caller's words.
struct Failure {
  std::string reason;
  std::string code;
  bool noSuchHost = false;
};
using Answer = std::expected<Addresses, Failure>;

Failure noSuchHost() { return {"no such host", "", true}; }
Failure timedOut() { return {"i/o timeout", kLookupTimeout}; }
Failure canceled() { return {"operation was canceled", kLookupCanceled}; }

Result<Addresses> inWords(const std::string& host, const Answer& a) {
  if (a) return *a;
  return fail(Error(fmt::format("lookup {}: {}", host, a.error().reason), a.error().code));
}

// c-ares statuses in the words the service's own programs use for them.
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

// The socket handle type of the system's calls (wider than int on Windows).
auto native(int fd) { return static_cast<decltype(pollfd{}.fd)>(fd); }

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    initSockets();
    ::ares_library_init(ARES_LIB_INIT_ALL);
  });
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

// Names of the link-local multicast domain, which no unicast name server should answer.
bool isLocalDomain(std::string_view key) {
  key = withoutFinalDot(key);
  return key == "local" || key.ends_with(".local");
}

std::filesystem::path pathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// One name's queries: A and AAAA, each answered on its own.
struct Query {
  std::string key;
  struct Family {
    bool done = false;
    int status = ARES_SUCCESS;
    Addresses addrs;
  };
  Family family[2];  // IPv4, IPv6
  std::optional<Clock::time_point> firstAddresses;
  bool delivered = false;  // its callers have their answer; later ones start a new query
  std::vector<std::shared_ptr<NameResolver::State>> waiters;
};

// What one lookup brought, for the callers it is handed to.
struct Delivery {
  Answer answer;
  bool sort = false;
  std::vector<std::shared_ptr<NameResolver::State>> waiters;
};

// The addresses that have arrived (IPv6 first, for the order's ties), or why there are none.
Answer compose(const Query& q) {
  Addresses all = q.family[1].addrs;
  all.insert(all.end(), q.family[0].addrs.begin(), q.family[0].addrs.end());
  if (!all.empty()) return all;
  if (!q.family[0].done || !q.family[1].done) return std::unexpected(timedOut());
  // A name the server says does not exist does not; otherwise the first real failure.
  if (q.family[0].status == ARES_ENOTFOUND || q.family[1].status == ARES_ENOTFOUND) return std::unexpected(noSuchHost());
  for (const auto& f : q.family) {
    Failure fl = failureFor(f.status);
    if (!fl.noSuchHost) return std::unexpected(fl);
  }
  return std::unexpected(noSuchHost());
}

struct Channel {
  ares_channel ch = nullptr;
  Clock::time_point made;
  int running = 0;  // queries c-ares still has on it
};

}  // namespace

// One caller's lookup.
struct NameResolver::State {
  std::string host;
  Clock::time_point deadline;
  Fallback fallback = Fallback::none;
  std::weak_ptr<Impl> owner;
  std::shared_ptr<Query> query;  // under Impl::mu; null once handed to the system's resolver

  std::mutex mu;
  Done done;
  bool finished = false;

  // Runs `done` once; false when it has run (or is running) already.
  bool finish(Result<Addresses> r) {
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
  bool isFinished() {
    std::lock_guard lock(mu);
    return finished;
  }
};

struct NameResolver::Impl : std::enable_shared_from_this<Impl> {
  struct SystemJob {
    std::string key;
    std::string host;
    std::vector<std::shared_ptr<State>> waiters;
  };
  struct Sub {
    Impl* impl;
    std::shared_ptr<Query> query;
    int family;
    Channel* channel;
  };

  Settings settings;
  std::filesystem::path resolvPath;  // empty: not watched (Windows' own settings)
  std::filesystem::path hostsPath;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread thread;

  mutable std::mutex mu;  // guards the members down to `stats`
  bool stopping = false;
  std::map<std::string, std::shared_ptr<Query>> queries;  // not delivered yet, by name
  std::vector<std::shared_ptr<Query>> fresh;              // not begun yet
  std::vector<std::shared_ptr<State>> waiting;            // callers without their answer
  std::map<std::string, std::shared_ptr<SystemJob>> systemJobs;
  std::deque<std::shared_ptr<SystemJob>> systemQueue;
  int systemThreads = 0;
  Stats stats;

  // The resolver thread's own.
  std::vector<std::unique_ptr<Channel>> channels;
  Channel* current = nullptr;
  HostsTable hosts;
  bool hostsLoaded = false;
  FileStamp resolvStamp, hostsStamp;
  Clock::time_point nextCheck = Clock::time_point::min();

  ~Impl() {
    if (wakeRead >= 0) closeSocket(wakeRead);
    if (wakeWrite >= 0) closeSocket(wakeWrite);
  }

  void wake() const {
    if (wakeWrite < 0) return;
    const char b = 1;
    // A full pair already has a wake-up pending.
    (void)::send(native(wakeWrite), &b, 1, kSendNoSignal);
  }

  void drainWake() const {
    char buf[64];
    while (::recv(native(wakeRead), buf, sizeof buf, 0) > 0) {
    }
  }

  // Delivery (any thread, without `mu`).
  static void complete(std::vector<Delivery>& out) {
    for (auto& d : out) {
      if (d.sort && d.answer) sortByPreference(*d.answer);
      for (auto& w : d.waiters) w->finish(inWords(w->host, d.answer));
    }
  }

  // Under `mu`: a new caller joins the lookup of its name, or starts one.
  void addLocked(const std::shared_ptr<State>& s) {
    waiting.push_back(s);
    std::string key = keyOf(s->host);
    if (s->fallback == Fallback::system && isLocalDomain(key)) {
      handOffLocked(s, key);
      return;
    }
    auto& q = queries[key];
    if (!q) {
      q = std::make_shared<Query>();
      q->key = key;
      fresh.push_back(q);
    }
    s->query = q;
    q->waiters.push_back(s);
  }

  // Under `mu`: the query's callers get `a`; those that may ask the system's resolver go on
  // there instead when the servers could not answer: a name they do not know, or servers that
  // failed or never answered (a LAN without a reachable name server still has nsswitch's and
  // the local network's names). The caller's own deadline still holds.
  void finishQueryLocked(Query& q, Answer a, bool sort, std::vector<Delivery>& out) {
    q.delivered = true;
    if (auto it = queries.find(q.key); it != queries.end() && it->second.get() == &q) queries.erase(it);
    Delivery d{std::move(a), sort, {}};
    for (auto& w : q.waiters) {
      if (w->isFinished()) continue;
      w->query.reset();
      if (!d.answer && d.answer.error().code != kLookupCanceled && w->fallback == Fallback::system && !stopping) {
        handOffLocked(w, q.key);
        continue;
      }
      d.waiters.push_back(w);
    }
    q.waiters.clear();
    if (!d.waiters.empty()) out.push_back(std::move(d));
  }

  // One family's answer (resolver thread, from c-ares' callback).
  void answered(const std::shared_ptr<Query>& q, int f, int status, Addresses addrs) {
    std::vector<Delivery> out;
    {
      std::lock_guard lock(mu);
      auto& fam = q->family[f];
      fam.done = true;
      fam.status = status;
      fam.addrs = std::move(addrs);
      if (!fam.addrs.empty() && !q->firstAddresses) q->firstAddresses = Clock::now();
      if (!q->delivered && q->family[0].done && q->family[1].done) {
        Answer a = compose(*q);
        const bool sort = a.has_value();
        finishQueryLocked(*q, std::move(a), sort, out);
      }
    }
    complete(out);
  }

  static void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    std::unique_ptr<Sub> sub(static_cast<Sub*>(arg));
    Addresses addrs;
    if (status == ARES_SUCCESS) addrs = collect(res);
    if (res != nullptr) ::ares_freeaddrinfo(res);
    if (status == ARES_SUCCESS && addrs.empty()) status = ARES_ENODATA;
    --sub->channel->running;
    sub->impl->answered(sub->query, sub->family, status, std::move(addrs));
  }

  // The system's resolver, on threads that a caller may leave behind.
  void handOffLocked(const std::shared_ptr<State>& w, const std::string& key) {
    auto& job = systemJobs[key];
    if (!job) {
      job = std::make_shared<SystemJob>();
      job->key = key;
      job->host = std::string(withoutFinalDot(w->host));
      systemQueue.push_back(job);
      if (systemThreads < std::max(1, settings.systemThreads)) {
        ++systemThreads;
        try {
          std::thread([self = shared_from_this()] { self->systemWorker(); }).detach();
        } catch (const std::system_error&) {
          --systemThreads;  // its callers end at their deadlines
        }
      }
    }
    job->waiters.push_back(w);
  }

  void systemWorker() {
    for (;;) {
      std::shared_ptr<SystemJob> job;
      {
        std::lock_guard lock(mu);
        while (!systemQueue.empty() && !job) {
          auto j = std::move(systemQueue.front());
          systemQueue.pop_front();
          const bool wanted = std::any_of(j->waiters.begin(), j->waiters.end(),
                                          [](const std::shared_ptr<State>& w) { return !w->isFinished(); });
          if (wanted) job = std::move(j);
          else systemJobs.erase(j->key);  // everyone left before it began
        }
        if (!job) {
          --systemThreads;
          return;
        }
        ++stats.systemLookups;
      }
      auto r = settings.systemLookup ? settings.systemLookup(job->host) : systemAddrInfo(job->host);
      std::vector<Delivery> out(1);
      if (r) out[0].answer = std::move(*r);
      else out[0].answer = std::unexpected(Failure{r.error().message(), r.error().code()});
      {
        std::lock_guard lock(mu);
        if (auto it = systemJobs.find(job->key); it != systemJobs.end() && it->second == job) systemJobs.erase(it);
        out[0].waiters.swap(job->waiters);
      }
      complete(out);  // in the system's order; callers that left get nothing
    }
  }

  // The resolver thread: the configuration, when it may have changed.
  void refreshConfig(Clock::time_point now) {
    if (now < nextCheck) return;
    nextCheck = now + settings.configCheck;
    if (!resolvPath.empty()) {
      FileStamp st = stampOf(resolvPath);
      if (st != resolvStamp) {
        resolvStamp = st;
        current = nullptr;  // new queries go to a new channel; the old one ends with its last
      }
    } else if (current != nullptr && now - current->made >= settings.windowsConfigAge) {
      current = nullptr;
    }
    FileStamp hs = stampOf(hostsPath);
    if (!hostsLoaded || hs != hostsStamp) {
      hostsStamp = hs;
      std::ifstream in(hostsPath, std::ios::binary);
      std::ostringstream text;
      if (in) text << in.rdbuf();
      hosts = HostsTable::parse(text.str());
      hostsLoaded = true;
      std::lock_guard lock(mu);
      ++stats.hostsLoads;
    }
  }

  Channel* ensureChannel(int& status) {
    if (current != nullptr) return current;
    ares_options opts{};
    char lookups[] = "b";  // the hosts file is this resolver's own
    opts.lookups = lookups;
    opts.timeout = static_cast<int>(std::clamp<long long>(settings.tryTimeout.count(), 1, 86'400'000));
    opts.tries = std::max(1, settings.tries);
    int mask = ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    std::string conf = settings.resolvConf;
    if (!conf.empty()) {
      opts.resolvconf_path = conf.data();
      mask |= ARES_OPT_RESOLVCONF;
    }
    ares_channel ch = nullptr;
    int rc = ::ares_init_options(&ch, &opts, mask);
    if (rc == ARES_SUCCESS && !settings.servers.empty()) rc = ::ares_set_servers_ports_csv(ch, settings.servers.c_str());
    if (rc == ARES_SUCCESS) {
      // c-ares' sockets stay out of the programs the daemon starts, like the daemon's own
      // (c-ares marks them close-on-exec where there is such a flag, not so on Windows).
      ::ares_set_socket_configure_callback(
          ch,
          [](ares_socket_t fd, int, void*) {
            notInherited(static_cast<int>(fd));
            return 0;
          },
          nullptr);
    }
    if (rc != ARES_SUCCESS) {
      if (ch != nullptr) ::ares_destroy(ch);
      status = rc;
      return nullptr;
    }
    auto c = std::make_unique<Channel>();
    c->ch = ch;
    c->made = Clock::now();
    current = c.get();
    channels.push_back(std::move(c));
    std::lock_guard lock(mu);
    ++stats.channelsMade;
    return current;
  }

  void beginQuery(const std::shared_ptr<Query>& q) {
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

  // Channels that are neither current nor busy any more.
  void retireChannels() {
    std::erase_if(channels, [this](const std::unique_ptr<Channel>& c) {
      if (c.get() == current || c->running > 0) return false;
      ::ares_destroy(c->ch);
      return true;
    });
  }

  // Callers past their deadline get what has arrived; queries whose other family has had
  // its time are answered with the one that came.
  void settle(Clock::time_point now) {
    std::vector<Delivery> out;
    {
      std::lock_guard lock(mu);
      std::vector<std::shared_ptr<Query>> partial;
      for (auto& [key, q] : queries) {
        std::erase_if(q->waiters, [](const std::shared_ptr<State>& w) { return w->isFinished(); });
        if (q->firstAddresses && now >= *q->firstAddresses + settings.otherFamilyWait) partial.push_back(q);
      }
      for (auto& q : partial) finishQueryLocked(*q, compose(*q), true, out);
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
    }
    complete(out);
  }

  Clock::time_point nextWake() const {
    std::lock_guard lock(mu);
    Clock::time_point at = Clock::time_point::max();
    for (const auto& w : waiting) at = std::min(at, w->deadline);
    for (const auto& [key, q] : queries) {
      if (q->firstAddresses) at = std::min(at, *q->firstAddresses + settings.otherFamilyWait);
    }
    return at;
  }

  // The caller's own deadline, when the resolver's thread is late for it.
  void expire(const std::shared_ptr<State>& w) {
    Answer a = std::unexpected(timedOut());
    {
      std::lock_guard lock(mu);
      if (w->query) a = compose(*w->query);
    }
    if (a) sortByPreference(*a);
    if (w->finish(inWords(w->host, a))) wake();
  }

  void shutdown() {
    std::vector<std::shared_ptr<State>> all;
    {
      std::lock_guard lock(mu);
      all.swap(waiting);
      fresh.clear();
    }
    for (auto& w : all) w->finish(inWords(w->host, Answer(std::unexpected(canceled()))));
    // Queries still under way get their callbacks here (EDESTRUCTION), for nobody.
    for (auto& c : channels) ::ares_destroy(c->ch);
    channels.clear();
    current = nullptr;
    std::lock_guard lock(mu);
    queries.clear();
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Query>> begin;
      bool quit;
      {
        std::lock_guard lock(mu);
        begin.swap(fresh);
        quit = stopping;
      }
      if (quit) {
        shutdown();
        return;
      }
      if (!begin.empty()) refreshConfig(Clock::now());
      for (auto& q : begin) beginQuery(q);
      retireChannels();

      // Without a wake-up pair (descriptors ran out) new work is noticed at the next round.
      const bool wakeable = wakeRead >= 0;
      std::vector<pollfd> fds;
      std::vector<Channel*> owners;
      if (wakeable) {
        fds.push_back(pollEntry(wakeRead, POLLIN));
        owners.push_back(nullptr);
      }
      Clock::time_point now = Clock::now();
      Clock::time_point wakeAt = nextWake();
      for (auto& c : channels) {
        if (c->running == 0) continue;
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ::ares_getsock(c->ch, socks, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
          short events = 0;
          if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
          if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
          if (events == 0) continue;
          pollfd p{};
          p.fd = socks[i];
          p.events = events;
          fds.push_back(p);
          owners.push_back(c.get());
        }
        timeval tv{};
        if (::ares_timeout(c->ch, nullptr, &tv) != nullptr)
          wakeAt = std::min(wakeAt, now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
      }
      int timeoutMs = -1;
      if (wakeAt != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      if (!wakeable && (timeoutMs < 0 || timeoutMs > 50)) timeoutMs = 50;
      if (fds.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
      else (void)pollSockets(fds.data(), static_cast<unsigned>(fds.size()), timeoutMs);

      for (std::size_t i = 0; i < fds.size(); ++i) {
        const short ev = fds[i].revents;
        if (ev == 0) continue;
        if (owners[i] == nullptr) {
          drainWake();
          continue;
        }
        const bool failed = (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        ares_socket_t r = (ev & POLLIN) || failed ? static_cast<ares_socket_t>(fds[i].fd) : ARES_SOCKET_BAD;
        ares_socket_t w = (ev & POLLOUT) || failed ? static_cast<ares_socket_t>(fds[i].fd) : ARES_SOCKET_BAD;
        ::ares_process_fd(owners[i]->ch, r, w);
      }
      for (auto& c : channels) {
        if (c->running > 0) ::ares_process_fd(c->ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // c-ares' own time-outs
      }
      settle(Clock::now());
    }
  }
};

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
  bool refused;
  {
    std::lock_guard lock(impl_->mu);
    refused = impl_->stopping;
    if (!refused) impl_->addLocked(s);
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
