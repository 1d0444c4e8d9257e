#include "platform/resolver.hpp"

#include "platform/socket_os.hpp"

#include <ares.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vdft::platform {

using Addresses = NameResolver::Addresses;
using Clock = NameResolver::Clock;

namespace {

using Failure = std::unexpected<Error>;

Failure lookupError(const std::string& host, std::string_view reason, const char* code = "") {
  return fail(Error(fmt::format("lookup {}: {}", host, reason), code));
}

Failure canceledError(const std::string& host) { return lookupError(host, "operation was canceled", kLookupCanceled); }
Failure timeoutError(const std::string& host) { return lookupError(host, "i/o timeout", kLookupTimeout); }

// c-ares statuses in the words the rest of the program uses for network failures.
Failure statusError(const std::string& host, int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME: return lookupError(host, "no such host");
    case ARES_ETIMEOUT: return timeoutError(host);
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION: return canceledError(host);
    default: break;
  }
  std::string text = ::ares_strerror(status);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  if (!text.empty() && text.back() == '.') text.pop_back();
  return lookupError(host, text);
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

}  // namespace

struct NameResolver::State {
  std::string host;
  Clock::time_point deadline;
  std::weak_ptr<Impl> owner;

  std::mutex mu;
  Done done;
  bool finished = false;

  // The resolver thread's own.
  ares_channel channel = nullptr;
  bool answered = false;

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

struct NameResolver::Impl {
  Settings settings;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::mutex mu;
  std::vector<std::shared_ptr<State>> inbox;
  bool stopping = false;
  std::atomic<std::size_t> open{0};
  std::thread thread;

  // The resolver thread's own.
  std::vector<std::shared_ptr<State>> active;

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

  static void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    auto* s = static_cast<State*>(arg);
    s->answered = true;
    if (status == ARES_SUCCESS) {
      Addresses addrs = collect(res);
      if (addrs.empty()) s->finish(lookupError(s->host, "no such host"));
      else s->finish(std::move(addrs));
    } else {
      s->finish(statusError(s->host, status));
    }
    if (res != nullptr) ::ares_freeaddrinfo(res);
  }

  void begin(const std::shared_ptr<State>& s) {
    if (s->isFinished()) return;  // cancelled before it started
    ares_options opts{};
    // The hosts file first, then the name servers, whatever the system's order says.
    char lookups[] = "fb";
    opts.lookups = lookups;
    int mask = ARES_OPT_LOOKUPS;
    if (settings.tryTimeout.count() > 0) {
      opts.timeout = static_cast<int>(settings.tryTimeout.count());
      mask |= ARES_OPT_TIMEOUTMS;
    }
    if (settings.tries > 0) {
      opts.tries = settings.tries;
      mask |= ARES_OPT_TRIES;
    }
    int rc = ::ares_init_options(&s->channel, &opts, mask);
    if (rc == ARES_SUCCESS && !settings.servers.empty()) rc = ::ares_set_servers_ports_csv(s->channel, settings.servers.c_str());
    if (rc == ARES_SUCCESS) {
      // c-ares' sockets stay out of the programs the daemon starts, like the daemon's own
      // (c-ares marks them close-on-exec where there is such a flag, not so on Windows).
      ::ares_set_socket_configure_callback(
          s->channel,
          [](ares_socket_t fd, int, void*) {
            notInherited(static_cast<int>(fd));
            return 0;
          },
          nullptr);
    }
    if (rc != ARES_SUCCESS) {
      if (s->channel != nullptr) ::ares_destroy(s->channel);
      s->channel = nullptr;
      s->finish(statusError(s->host, rc));
      return;
    }
    ++open;
    active.push_back(s);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // The answer may come at once (an address literal, the hosts file).
    ::ares_getaddrinfo(s->channel, s->host.c_str(), nullptr, &hints, &Impl::onAnswer, s.get());
  }

  // Closes the channels of lookups that are over, whether answered, timed out or cancelled.
  void reap() {
    std::erase_if(active, [this](const std::shared_ptr<State>& s) {
      if (!s->answered && !s->isFinished()) return false;
      // A lookup still under way in c-ares gets its callback here (EDESTRUCTION), which
      // finish() ignores.
      ::ares_destroy(s->channel);
      s->channel = nullptr;
      --open;
      return true;
    });
  }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<State>> incoming;
      bool quit;
      {
        std::lock_guard lock(mu);
        incoming.swap(inbox);
        quit = stopping;
      }
      if (quit) {
        for (auto& s : incoming) s->finish(canceledError(s->host));
        for (auto& s : active) s->finish(canceledError(s->host));
        reap();
        return;
      }
      for (auto& s : incoming) begin(s);
      reap();

      // Without a wake-up pair (descriptors ran out) new work is noticed at the next round.
      const bool wakeable = wakeRead >= 0;
      std::vector<pollfd> fds;
      std::vector<State*> owners;
      if (wakeable) {
        fds.push_back(pollEntry(wakeRead, POLLIN));
        owners.push_back(nullptr);
      }
      Clock::time_point now = Clock::now();
      Clock::time_point wakeAt = Clock::time_point::max();
      for (auto& s : active) {
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ::ares_getsock(s->channel, socks, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
          short events = 0;
          if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
          if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
          if (events == 0) continue;
          pollfd p{};
          p.fd = socks[i];
          p.events = events;
          fds.push_back(p);
          owners.push_back(s.get());
        }
        timeval tv{};
        if (::ares_timeout(s->channel, nullptr, &tv) != nullptr)
          wakeAt = std::min(wakeAt, now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
        wakeAt = std::min(wakeAt, s->deadline);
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
        if (owners[i]->answered) continue;
        const bool failed = (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        ares_socket_t r = (ev & POLLIN) || failed ? static_cast<ares_socket_t>(fds[i].fd) : ARES_SOCKET_BAD;
        ares_socket_t w = (ev & POLLOUT) || failed ? static_cast<ares_socket_t>(fds[i].fd) : ARES_SOCKET_BAD;
        ::ares_process_fd(owners[i]->channel, r, w);
      }
      now = Clock::now();
      for (auto& s : active) {
        if (s->answered) continue;
        ::ares_process_fd(s->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // c-ares' own time-outs
        if (!s->answered && now >= s->deadline) s->finish(timeoutError(s->host));
      }
      reap();
    }
  }
};

void NameResolver::Lookup::cancel() const {
  if (!s_) return;
  if (s_->finish(canceledError(s_->host))) {
    if (auto owner = s_->owner.lock()) owner->wake();
  }
}

NameResolver::NameResolver() : NameResolver(Settings{}) {}

NameResolver::NameResolver(Settings settings) : impl_(std::make_shared<Impl>()) {
  initLibrary();
  impl_->settings = std::move(settings);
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

NameResolver::Lookup NameResolver::start(std::string host, Clock::time_point deadline, Done done) {
  auto s = std::make_shared<State>();
  s->host = std::move(host);
  s->deadline = deadline;
  s->owner = impl_;
  s->done = std::move(done);
  bool refused;
  {
    std::lock_guard lock(impl_->mu);
    refused = impl_->stopping;
    if (!refused) impl_->inbox.push_back(s);
  }
  if (refused) s->finish(canceledError(s->host));
  else impl_->wake();
  return Lookup(std::move(s));
}

Result<Addresses> NameResolver::lookup(const std::string& host, Clock::time_point deadline, std::stop_token stop) {
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Addresses>> result;
  };
  auto sync = std::make_shared<Sync>();
  Lookup l = start(host, deadline, [sync](Result<Addresses> r) {
    std::lock_guard lock(sync->mu);
    sync->result = std::move(r);
    sync->cv.notify_all();  // under the lock: the waiter owns `sync` only through this share
  });
  std::stop_callback onStop(stop, [&l] { l.cancel(); });
  std::unique_lock lock(sync->mu);
  auto ready = [&] { return sync->result.has_value(); };
  if (deadline == Clock::time_point::max()) {
    sync->cv.wait(lock, ready);
  } else if (!sync->cv.wait_until(lock, deadline, ready)) {
    // The deadline holds even should the resolver's thread be late to notice it.
    lock.unlock();
    if (l.s_->finish(timeoutError(host))) {
      if (auto owner = l.s_->owner.lock()) owner->wake();
    }
    lock.lock();
    sync->cv.wait(lock, ready);
  }
  return std::move(*sync->result);
}

std::size_t NameResolver::openChannels() const { return impl_->open.load(); }

NameResolver& systemResolver() {
  // Never destroyed: its thread may still be polling at process exit.
  static NameResolver* r = new NameResolver();
  return *r;
}

asio::awaitable<Result<Addresses>> lookupAsync(NameResolver& resolver, std::string host, Clock::time_point deadline,
                                              Signal* cancel) {
  if (cancel != nullptr && cancel->fired()) co_return canceledError(host);  // not even asked
  // Shared with the resolver's thread. The handler is posted only once the initiation below
  // has finished: on a multi-threaded executor the coroutine could otherwise resume (and
  // its frame go) while the initiation still runs.
  struct Op {
    std::mutex mu;
    bool initiated = false;
    std::optional<Result<Addresses>> early;  // the answer, when it came before that
    std::function<void(Result<Addresses>)> complete;
    std::uint64_t subscription = 0;
  };
  auto op = std::make_shared<Op>();
  // The initiation captures references only (it runs before the frame can resume): with a
  // string captured by value, g++ 12's build freed it twice. What the resolver's thread
  // needs is copied inside.
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Addresses>)>(
      [&op, &resolver, &host, deadline, cancel](auto handler) {
        using Handler = decltype(handler);
        std::shared_ptr<Op> self = op;  // from here on only `self`: the frame may go once posted
        auto h = std::make_shared<Handler>(std::move(handler));
        // Tracked: the caller's io_context keeps running while the lookup is away.
        auto ex = asio::prefer(asio::get_associated_executor(*h), asio::execution::outstanding_work.tracked);
        self->complete = [h, ex](Result<Addresses> r) {
          asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        };
        NameResolver::Lookup lookup = resolver.start(host, deadline, [self](Result<Addresses> r) {
          std::unique_lock lock(self->mu);
          if (!self->initiated) {
            self->early = std::move(r);
            return;
          }
          auto complete = self->complete;
          lock.unlock();
          complete(std::move(r));
        });
        std::uint64_t subscription = 0;
        if (cancel != nullptr) subscription = cancel->subscribe([lookup] { lookup.cancel(); });
        std::optional<Result<Addresses>> early;
        {
          std::lock_guard lock(self->mu);
          self->subscription = subscription;
          self->initiated = true;
          early.swap(self->early);
        }
        if (early) self->complete(std::move(*early));
      },
      asio::use_awaitable);
  std::uint64_t subscription;
  {
    std::lock_guard lock(op->mu);
    subscription = op->subscription;
  }
  if (cancel != nullptr && subscription != 0) cancel->unsubscribe(subscription);
  co_return result;
}

}  // namespace vdft::platform
