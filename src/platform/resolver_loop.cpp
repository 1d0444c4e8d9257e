// NameResolver's own thread: the configuration files, the c-ares channels they make, and the
// loop that polls the channels' sockets and wakes for the callers' deadlines.
#include "platform/socket_os.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/resolver_impl.hpp"

namespace vdft::platform {

using namespace resolver_detail;

namespace {

// The socket handle type of the system's calls (wider than int on Windows).
auto native(int fd) { return static_cast<decltype(pollfd{}.fd)>(fd); }

}  // namespace

NameResolver::Impl::~Impl() {
  if (wakeRead >= 0) closeSocket(wakeRead);
  if (wakeWrite >= 0) closeSocket(wakeWrite);
}

void NameResolver::Impl::wake() const {
  if (wakeWrite < 0) return;
  const char b = 1;
  // A full pair already has a wake-up pending.
  (void)::send(native(wakeWrite), &b, 1, kSendNoSignal);
}

void NameResolver::Impl::drainWake() const {
  char buf[64];
  while (::recv(native(wakeRead), buf, sizeof buf, 0) > 0) {
  }
}

// The resolver thread: the configuration, when it may have changed. A new channel or hosts
// file starts a new generation: queries asked under the old one keep their callers, and new
// callers no longer join them.
void NameResolver::Impl::refreshConfig(Clock::time_point now) {
  if (now < nextCheck) return;
  nextCheck = now + settings.configCheck;
  bool changed = false;
  if (!resolvPath.empty()) {
    FileStamp st = stampOf(resolvPath);
    if (st != resolvStamp) {
      resolvStamp = st;
      changed = current != nullptr;
      current = nullptr;  // new queries go to a new channel; the old one ends with its last
    }
  } else if (current != nullptr && now - current->made >= settings.windowsConfigAge) {
    current = nullptr;
    changed = true;
  }
  FileStamp hs = stampOf(hostsPath);
  if (!hostsLoaded || hs != hostsStamp) {
    changed = true;
    hostsStamp = hs;
    std::ifstream in(hostsPath, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    hosts = HostsTable::parse(text.str());
    hostsLoaded = true;
    std::lock_guard lock(mu);
    ++stats.hostsLoads;
  }
  if (changed) {
    std::lock_guard lock(mu);
    ++generation;
  }
}

NameResolver::Impl::Channel* NameResolver::Impl::ensureChannel(int& status) {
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

// Channels that are neither current nor busy any more.
void NameResolver::Impl::retireChannels() {
  std::erase_if(channels, [this](const std::unique_ptr<Channel>& c) {
    if (c.get() == current || c->running > 0) return false;
    ::ares_destroy(c->ch);
    return true;
  });
}

void NameResolver::Impl::shutdown() {
  std::vector<std::shared_ptr<State>> all;
  {
    std::lock_guard lock(mu);
    all.swap(waiting);
    arriving.clear();
  }
  for (auto& w : all) w->finish(inWords(w->host, Answer(std::unexpected(canceled()))));
  // Queries still under way get their callbacks here (EDESTRUCTION), for nobody.
  for (auto& c : channels) ::ares_destroy(c->ch);
  channels.clear();
  current = nullptr;
  std::lock_guard lock(mu);
  queries.clear();
}

void NameResolver::Impl::run() {
  for (;;) {
    std::vector<std::shared_ptr<State>> arrived;
    bool quit;
    {
      std::lock_guard lock(mu);
      arrived.swap(arriving);
      quit = stopping;
    }
    if (quit) {
      shutdown();
      return;
    }
    // The configuration is looked at before new callers join a query, so none joins a query
    // of a configuration that has gone.
    std::vector<std::shared_ptr<Query>> begin;
    if (!arrived.empty()) {
      refreshConfig(Clock::now());
      std::lock_guard lock(mu);
      for (auto& s : arrived) {
        if (!s->isFinished()) attachLocked(s, begin);
      }
    }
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

}  // namespace vdft::platform
