#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/signal.hpp"
#include "ipc/client.hpp"
#include "ipc/info.hpp"
#include "ipc/server.hpp"
#include "ipc/wire.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace vdft::ipc {
namespace {

// Connects to the server and bounds every read, so a server that never answers fails the
// test instead of hanging it.
Fd rawConnect(const std::string& addr) {
  auto fd = dialAddr(addr, 2s);
  EXPECT_TRUE(fd) << (fd ? "" : fd.error().message());
  if (!fd) return Fd();
  timeval tv{5, 0};
  ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return std::move(*fd);
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ADD_FAILURE() << "server did not close the connection";
    return out;
  }
}

// A stand-in for the daemon's dispatcher, with commands that exercise the protocol.
struct FakeDaemon {
  std::atomic<int> streamEnded{0};
  std::atomic<bool> sawGone{false};
  std::atomic<int> pings{0};
  Signal release;       // lets "block" return
  Signal blockEntered;  // "block" has been entered

  Result<Response> operator()(const Request& req, const SendLine& send, Signal& gone) {
    Response ok;
    if (req.cmd == "ping") {
      pings.fetch_add(1);
      return ok;
    }
    if (req.cmd == "echo") {
      StartArgs args;
      if (auto st = decodeRecord(req.args, args); !st) return fail(st.error());
      StartResult res;
      res.errors = args.selectors;
      SessionInfo s;
      s.id = "6fc2dc65";
      s.state = "live";
      res.started.push_back(s);
      ok.data = encodeRecord(res);
      return ok;
    }
    if (req.cmd == "logs") {
      LogsArgs args;
      if (auto st = decodeRecord(req.args, args); !st) return fail(st.error());
      if (args.id != "6fc2") return fail("no such session: " + args.id);
      for (int i = 1; i <= args.tail; ++i) {
        if (!send("line " + std::to_string(i))) return ok;
      }
      if (args.follow) {
        // Follows until the client goes away (bounded so a broken done signal fails).
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
          if (gone.waitFor(5ms)) {
            sawGone = true;
            break;
          }
          if (!send("tick")) break;
        }
        streamEnded.fetch_add(1);
      }
      return ok;
    }
    if (req.cmd == "halfstream") {
      (void)send("first");
      return fail("stream broke");
    }
    if (req.cmd == "block") {
      blockEntered.fire();
      release.waitFor(10s);
      return ok;
    }
    if (req.cmd == "probe") {
      bool fired = gone.waitFor(200ms);
      ok.data = fired ? "true" : "false";
      return ok;
    }
    if (req.cmd == "messy") {
      Response r;
      r.ok = false;
      r.stream = true;
      r.line = "ignored?";
      r.data = R"({"stopped":["a"]})";
      return r;
    }
    if (req.cmd == "baddata") {
      ok.data = "{not json";
      return ok;
    }
    return fail("unknown command: " + req.cmd);
  }
};

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = tmp.path() + "/.veldrift"; }

  void start(Timing timing = {}, Limits limits = {}) {
    auto s = Server::create(
        dir, "1.2.3", [this](const Request& r, const SendLine& s, Signal& g) { return fake(r, s, g); }, timing,
        limits);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    serveThread = std::thread([this] { serveResult = server->serve(); });
  }

  void TearDown() override {
    if (server) server->close();
    if (serveThread.joinable()) serveThread.join();
    server.reset();
  }

  Client client() {
    auto c = Client::dial(dir);
    EXPECT_TRUE(c);
    return c ? *c : Client(DaemonInfo{});
  }

  // `halfClose` ends the client's side after the bytes (a request cut short).
  std::string rawExchange(const std::string& bytes, bool halfClose = false) {
    Fd fd = rawConnect(server->info().addr);
    if (!fd.valid()) return "";
    EXPECT_TRUE(writeAll(fd.get(), bytes));
    if (halfClose) ::shutdown(fd.get(), SHUT_WR);
    return readToEnd(fd.get());
  }

  std::string requestLine(const std::string& cmd, const std::string& args = "") {
    return encodeRecord(Request{cmd, server->info().token, args}) + "\n";
  }

  test::TempDir tmp;
  std::string dir;
  FakeDaemon fake;
  std::unique_ptr<Server> server;
  std::thread serveThread;
  Status serveResult;
};

TEST_F(IpcServerTest, InfoFileDescribesTheListenerAndLivesWithTheServer) {
  start();
  auto info = readInfo(dir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->transport, "tcp");
  EXPECT_EQ(info->addr.rfind("127.0.0.1:", 0), 0u) << info->addr;
  EXPECT_NE(info->addr, "127.0.0.1:0");
  EXPECT_EQ(info->token, server->info().token);
  EXPECT_EQ(info->pid, ::getpid());
  EXPECT_EQ(info->version, "1.2.3");
  struct stat st{};
  ASSERT_EQ(::stat(infoPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ping(dir));

  server->close();
  serveThread.join();
  EXPECT_FALSE(serveResult);  // serving ends with the listener's error
  EXPECT_FALSE(fileExists(infoPath(dir)));
  server->close();  // a second close is harmless

  // The listener is gone: a client holding the old info is refused.
  Client stale(*info);
  auto r = stale.doRequest("ping");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
  EXPECT_FALSE(ping(dir));
}

TEST_F(IpcServerTest, PingAnswersOkAndNothingElse) {
  start();
  EXPECT_EQ(rawExchange(requestLine("ping")), "{\"ok\":true}\n");
}

TEST_F(IpcServerTest, WrongTokenGetsExactlyOneUnauthorizedMessage) {
  start();
  std::string wrong = server->info().token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  for (const std::string& token : {wrong, std::string(), std::string("short")}) {
    EXPECT_EQ(rawExchange(encodeRecord(Request{"ping", token, ""}) + "\n"),
              "{\"ok\":false,\"error\":\"unauthorized\"}\n");
  }
  DaemonInfo forged = server->info();
  forged.token = wrong;
  auto r = Client(forged).doRequest("ping");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unauthorized");

  // A stale info file pointing at a daemon with another token: Ping says no.
  ASSERT_TRUE(writeInfo(dir, forged));
  auto p = ping(dir);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "unauthorized");
}

TEST_F(IpcServerTest, MalformedRequestsAreClosedWithoutAnswer) {
  start();
  for (const std::string& bytes : {std::string("{not json}\n"), std::string("\"just a string\"\n"),
                                   std::string("[1,2,3]\n"), std::string("{\"cmd\":7,\"token\":\"x\"}\n"),
                                   std::string("nonsense\n"), std::string("{\"cmd\":\"ping\",")}) {
    EXPECT_EQ(rawExchange(bytes, true), "") << bytes;
  }
  // The daemon is still serving.
  EXPECT_TRUE(ping(dir));
}

TEST_F(IpcServerTest, DeeplyNestedRequestIsClosedWhileTheServerGoesOn) {
  start();
  const std::string& token = server->info().token;
  // The request object is one level; `args` adds `levels` more.
  auto request = [&](std::size_t levels) {
    return "{\"cmd\":\"echo\",\"token\":\"" + token + "\",\"args\":" + std::string(levels, '[') +
           std::string(levels, ']') + "}\n";
  };
  struct Case {
    std::size_t levels;
    bool answered;
  };
  for (const Case& tc : {Case{40000, false}, Case{kMaxJsonDepth, false}, Case{kMaxJsonDepth - 1, true}}) {
    SCOPED_TRACE(tc.levels);
    Fd fd = rawConnect(server->info().addr);
    ASSERT_TRUE(fd.valid());
    // The server stops reading at the first bracket too many, so the write may fail.
    (void)writeAll(fd.get(), request(tc.levels));
    std::string got = readToEnd(fd.get());
    if (tc.answered) {
      // Within the limit the request is decoded and handled (its arguments are the wrong type).
      EXPECT_EQ(got, "{\"ok\":false,\"error\":\"json: cannot unmarshal array into StartArgs\"}\n");
    } else {
      EXPECT_EQ(got, "");
    }
    // The next request on a new connection is served as usual.
    auto c = client();
    StartResult res;
    auto r = c.doData("echo", StartArgs{{"after"}, false, ""}, res);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(res.errors, std::vector<std::string>{"after"});
  }
}

TEST_F(IpcServerTest, DaemonErrorsReachTheCallerUnchanged) {
  start();
  auto c = client();
  struct Case { std::string cmd, args, want; };
  for (const auto& tc : std::vector<Case>{
           {"frobnicate", "", "unknown command: frobnicate"},
           {"Ping ", "", "unknown command: Ping "},
           {"logs", R"({"id":"zzz"})", "no such session: zzz"},
           {"logs", "", "unexpected end of JSON input"},
           {"echo", R"({"selectors":5})", "json: cannot unmarshal number into StartArgs.selectors of type []string"},
       }) {
    auto r = c.exchange(tc.cmd, tc.args);
    ASSERT_FALSE(r) << tc.cmd;
    EXPECT_EQ(r.error().message(), tc.want);
  }
  // On the wire an error carries nothing but its text.
  EXPECT_EQ(rawExchange(requestLine("halfstream")),
            "{\"ok\":true,\"stream\":true,\"line\":\"first\"}\n{\"ok\":false,\"error\":\"stream broke\"}\n");
}

TEST_F(IpcServerTest, ArgumentsAndResultsRoundTrip) {
  start();
  auto c = client();
  StartResult res;
  ASSERT_TRUE(c.doData("echo", StartArgs{{"ab", "Survival"}, false, ""}, res));
  ASSERT_EQ(res.started.size(), 1u);
  EXPECT_EQ(res.started[0].id, "6fc2dc65");
  EXPECT_EQ(res.errors, (std::vector<std::string>{"ab", "Survival"}));

  // The final message is always ok and never a stream line, whatever the handler filled in.
  EXPECT_EQ(rawExchange(requestLine("messy")),
            "{\"ok\":true,\"data\":{\"stopped\":[\"a\"]},\"line\":\"ignored?\"}\n");
  StopResult stopped;
  ASSERT_TRUE(c.doData("messy", stopped));
  EXPECT_EQ(stopped.stopped, std::vector<std::string>{"a"});
  // A result that is not JSON never goes out as a broken message.
  auto bad = c.doRequest("baddata");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid response data");
}

TEST_F(IpcServerTest, StreamDeliversLinesAndDoSkipsThem) {
  start();
  auto c = client();
  std::vector<std::string> lines;
  ASSERT_TRUE(c.stream("logs", LogsArgs{"6fc2", false, 3}, [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"line 1", "line 2", "line 3"}));

  auto r = c.doRequest("logs", LogsArgs{"6fc2", false, 3});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->stream);

  lines.clear();
  auto err = c.streamRaw("halfstream", "", [&](const std::string& l) { lines.push_back(l); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "stream broke");
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
}

TEST_F(IpcServerTest, StopSignalEndsAFollowAndTheDaemonSeesTheClientGo) {
  start();
  auto c = client();
  Signal stop;
  std::vector<std::string> lines;
  auto st = c.stream("logs", LogsArgs{"6fc2", true, 2}, [&](const std::string& l) {
    lines.push_back(l);
    if (lines.size() == 5) stop.fire();
  }, &stop);
  EXPECT_TRUE(st) << st.error().message();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "line 1");
  EXPECT_EQ(lines[2], "tick");

  // The handler's done signal fired and it returned.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fake.streamEnded.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(fake.streamEnded.load(), 1);
  EXPECT_TRUE(fake.sawGone.load());
}

TEST_F(IpcServerTest, FollowerThatDisconnectsMidStreamEndsTheHandler) {
  start();
  {
    Fd fd = rawConnect(server->info().addr);
    ASSERT_TRUE(writeAll(fd.get(), requestLine("logs", R"({"id":"6fc2","follow":true,"tail":1})")));
    char buf[64];
    ASSERT_GT(::recv(fd.get(), buf, sizeof buf, 0), 0);  // the stream is running
  }  // the client closes its socket
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fake.streamEnded.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(fake.streamEnded.load(), 1);
}

TEST_F(IpcServerTest, LateLineFeedIsNotMistakenForTheClientLeaving) {
  start();
  Fd fd = rawConnect(server->info().addr);
  std::string line = requestLine("probe");
  line.pop_back();
  ASSERT_TRUE(writeAll(fd.get(), line));
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(writeAll(fd.get(), "\n"));
  EXPECT_EQ(readToEnd(fd.get()), "{\"ok\":true,\"data\":false}\n");

  // Anything beyond the request counts as the client going away.
  EXPECT_EQ(rawExchange(requestLine("probe") + "x"), "{\"ok\":true,\"data\":true}\n");
}

TEST_F(IpcServerTest, ConnectionsAreServedConcurrently) {
  start();
  auto c = client();
  std::thread blocked([&] { EXPECT_TRUE(c.doRequest("block")); });
  ASSERT_TRUE(fake.blockEntered.waitFor(5s));
  EXPECT_TRUE(ping(dir));  // answered while "block" is still inside the handler
  fake.release.fire();
  blocked.join();
}

TEST_F(IpcServerTest, ClosingTheServerCutsOpenFollowers) {
  start();
  auto c = client();
  std::atomic<int> got{0};
  std::thread follower([&] {
    EXPECT_TRUE(c.stream("logs", LogsArgs{"6fc2", true, 1}, [&](const std::string&) { got.fetch_add(1); }));
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_GE(got.load(), 2);
  server->close();
  serveThread.join();
  server.reset();  // joins the connection threads after cutting their sockets
  follower.join();
  EXPECT_EQ(fake.streamEnded.load(), 1);
}

// Limits that no test reaches by accident, so that a test sees only the one it exercises.
Timing patientServer() {
  Timing t;
  t.requestTimeout = 60s;
  return t;
}

TEST_F(IpcServerTest, MalformedBytesCloseTheConnectionAtOnce) {
  // The server would wait a minute for the rest; the connection must close long before the
  // test's own 5-second read limit, with no line feed and no half-close from the client.
  start(patientServer());
  for (const std::string& bytes : {std::string("{not json"), std::string("[1,,"), std::string("{\"cmd\" 5"),
                                   std::string("{\"cmd\":\"ping\",,"), std::string("\x01"), std::string("tru e"),
                                   std::string("{\"a\":\"\\x\""), std::string("{\"a\":01"), std::string("]")}) {
    Fd fd = rawConnect(server->info().addr);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(writeAll(fd.get(), bytes));
    EXPECT_EQ(readToEnd(fd.get()), "") << bytes;
  }
  EXPECT_TRUE(ping(dir));
}

TEST_F(IpcServerTest, StalledRequestIsCutAtTheDeadlineWhileOthersAreServed) {
  Timing t;
  t.requestTimeout = 300ms;
  start(t);
  Fd stalled = rawConnect(server->info().addr);
  ASSERT_TRUE(stalled.valid());
  ASSERT_TRUE(writeAll(stalled.get(), "{\"cmd\":\"ping\",\"tok"));  // and then nothing
  Fd silent = rawConnect(server->info().addr);                      // sends nothing at all
  ASSERT_TRUE(silent.valid());
  EXPECT_TRUE(ping(dir));  // served while the two are waiting
  EXPECT_EQ(readToEnd(stalled.get()), "");
  EXPECT_EQ(readToEnd(silent.get()), "");
  // An authenticated follower outlives the request deadline many times over.
  auto c = client();
  Signal stop;
  std::atomic<int> ticks{0};
  std::thread follower([&] {
    EXPECT_TRUE(c.stream("logs", LogsArgs{"6fc2", true, 0}, [&](const std::string&) { ticks.fetch_add(1); }, &stop));
  });
  auto begun = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begun < 4 * t.requestTimeout) std::this_thread::sleep_for(10ms);
  int seen = ticks.load();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ticks.load() <= seen && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_GT(ticks.load(), seen) << "the follower stopped receiving";
  stop.fire();
  follower.join();
}

TEST_F(IpcServerTest, RequestsAreSizeCappedUntilTheirTokenMatches) {
  Limits l;
  l.maxUnauthenticatedRequest = 512;
  l.maxRequest = 64 * 1024;
  start(patientServer(), l);
  std::string big(8 * 1024, 'a');
  struct Case {
    std::string name, bytes;
    bool answered;
  };
  const std::string& token = server->info().token;
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  for (const auto& tc : std::vector<Case>{
           // A huge token, or a huge anything before the token, is never read to its end.
           {"long token", "{\"cmd\":\"ping\",\"token\":\"" + std::string(256 * 1024, 'f') + "\"}\n", false},
           {"arguments first", "{\"cmd\":\"echo\",\"args\":{\"selectors\":[\"" + big + "\"]},\"token\":\"" + token + "\"}\n",
            false},
           {"wrong token", "{\"cmd\":\"echo\",\"token\":\"" + wrong + "\",\"args\":{\"selectors\":[\"" + big + "\"]}}\n",
            false},
           // After the right token the same arguments are fine, up to the larger cap.
           {"token first", "{\"cmd\":\"echo\",\"token\":\"" + token + "\",\"args\":{\"selectors\":[\"" + big + "\"]}}\n",
            true},
           {"too large even so",
            "{\"cmd\":\"echo\",\"token\":\"" + token + "\",\"args\":{\"selectors\":[\"" + big + big + big + big + big + big +
                big + big + "\"]}}\n",
            false},
       }) {
    Fd fd = rawConnect(server->info().addr);
    ASSERT_TRUE(fd.valid());
    // The server stops reading at the cap, so the write may fail once it has closed.
    (void)writeAll(fd.get(), tc.bytes);
    std::string got = readToEnd(fd.get());
    if (tc.answered) {
      EXPECT_NE(got.find("\"errors\":[\"" + big + "\"]"), std::string::npos) << tc.name;
    } else {
      EXPECT_EQ(got, "") << tc.name;
    }
  }
  EXPECT_TRUE(ping(dir));
}

TEST_F(IpcServerTest, ConnectionCapEvictsTheOldestIdleAndRefusesWhenAllAreServed) {
  Limits l;
  l.maxConnections = 3;
  start(patientServer(), l);
  std::vector<Fd> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(rawConnect(server->info().addr));
    ASSERT_TRUE(idle.back().valid());
  }
  // The table is full of connections that never send: a real request still gets through,
  // and the oldest idle one is the one that made room.
  EXPECT_TRUE(ping(dir));
  EXPECT_EQ(readToEnd(idle[0].get()), "");
  idle.clear();

  // Three followers fill every slot with served requests: a newcomer is closed at once and
  // the followers keep streaming.
  auto c = client();
  Signal stop;
  std::atomic<int> ticks[3] = {0, 0, 0};
  std::vector<std::thread> followers;
  for (int i = 0; i < 3; ++i) {
    followers.emplace_back([&, i] {
      EXPECT_TRUE(c.stream("logs", LogsArgs{"6fc2", true, 0}, [&](const std::string&) { ticks[i].fetch_add(1); },
                           &stop));
    });
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto allStreaming = [&] { return ticks[0] > 0 && ticks[1] > 0 && ticks[2] > 0; };
  while (!allStreaming() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(allStreaming());
  auto refused = ping(dir);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is("not_responding")) << refused.error().message();  // closed, not ignored
  int before = ticks[0].load();
  deadline = std::chrono::steady_clock::now() + 5s;
  while (ticks[0].load() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_GT(ticks[0].load(), before);
  stop.fire();
  for (auto& f : followers) f.join();
  // Slots free again once the server has seen the followers go (a refusal until then is right).
  deadline = std::chrono::steady_clock::now() + 5s;
  bool served = false;
  while (!(served = bool(ping(dir))) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(served);
}

TEST_F(IpcServerTest, BusyDaemonThatAnswersPingsIsWaitedFor) {
  start();
  Timing quick;
  quick.responseTimeout = 400ms;
  auto info = readInfo(dir);
  ASSERT_TRUE(info);
  Client c(*info, quick);
  std::thread releaser([&] {
    // Silence outlasts the wait several times while the handler works; each time the client
    // pings, the daemon answers, and the request goes on waiting.
    ASSERT_TRUE(fake.blockEntered.waitFor(5s));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fake.pings.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(fake.pings.load(), 3);
    fake.release.fire();
  });
  auto r = c.doRequest("block");
  releaser.join();
  EXPECT_TRUE(r) << r.error().message();
}

TEST(IpcClient, SilentDaemonIsReportedAsNotRespondingWithinTheTimeout) {
  // A listener whose process never reads: the system completes the connection and takes
  // the request, and nothing ever comes back (a stopped or hung daemon).
  auto listener = listenLoopback();
  ASSERT_TRUE(listener);
  auto addr = localAddress(listener->get());
  ASSERT_TRUE(addr);
  test::TempDir tmp;
  DaemonInfo info{"tcp", *addr, std::string(64, '0'), 1, "v"};
  ASSERT_TRUE(writeInfo(tmp.path(), info));
  Timing fast;
  fast.responseTimeout = 100ms;
  Client c(info, fast);
  struct Case {
    std::string name;
    std::function<Status()> call;
  };
  for (const auto& tc : std::vector<Case>{
           {"ping", [&]() -> Status { return ping(tmp.path(), fast); }},
           {"request", [&]() -> Status {
             if (auto r = c.doRequest("list"); !r) return fail(r.error());
             return {};
           }},
           {"stream", [&]() -> Status { return c.stream("logs", LogsArgs{"6fc2", true, 0}, [](const std::string&) {}); }},
       }) {
    auto st = tc.call();
    ASSERT_FALSE(st) << tc.name;
    EXPECT_TRUE(st.error().is("not_responding")) << tc.name;
    EXPECT_EQ(st.error().message(), "the background daemon is not responding") << tc.name;
  }
  // A request that outlasts the answer limit fails the same way even if pings were answered.
  Timing capped = fast;
  capped.answerLimit = 150ms;
  auto r = Client(info, capped).doRequest("list");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("not_responding"));
}

TEST(IpcServer, SecondDaemonFindsTheFirstAndAReplacedFileIsNeverRemoved) {
  test::TempDir tmp;
  Handler ok = [](const Request&, const SendLine&, Signal&) -> Result<Response> { return Response{}; };
  auto first = Server::create(tmp.path(), "1.0.0", ok);
  ASSERT_TRUE(first);
  std::thread serveFirst([&] { (void)(*first)->serve(); });
  // What a second daemon's start-up checks before opening its own server.
  EXPECT_TRUE(ping(tmp.path()));

  // A successor (hand-over) writes its own file while the first is still shutting down.
  auto second = Server::create(tmp.path(), "1.1.0", ok);
  ASSERT_TRUE(second);
  std::thread serveSecond([&] { (void)(*second)->serve(); });
  (*first)->close();
  serveFirst.join();
  (*first)->close();
  first->reset();
  auto info = readInfo(tmp.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->token, (*second)->info().token);
  EXPECT_EQ(info->version, "1.1.0");
  EXPECT_TRUE(ping(tmp.path()));

  (*second)->close();
  serveSecond.join();
  EXPECT_FALSE(fileExists(infoPath(tmp.path())));
}

TEST(IpcServer, DefaultsToTheUsersConfigurationDirectory) {
  test::TempDir home;
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  Handler ok = [](const Request&, const SendLine&, Signal&) -> Result<Response> { return Response{}; };
  auto s = Server::create("2.0.0", ok);
  ASSERT_TRUE(s);
  std::thread serving([&] { (void)(*s)->serve(); });
  EXPECT_EQ(infoPath(), home.path() + "/.veldrift/daemon.json");
  EXPECT_EQ(logPath(), home.path() + "/.veldrift/daemon.log");
  EXPECT_TRUE(fileExists(infoPath()));
  EXPECT_TRUE(ping());
  auto c = Client::dial();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->info().version, "2.0.0");
  (*s)->close();
  serving.join();
  EXPECT_FALSE(fileExists(infoPath()));
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(IpcServer, UnwritableInfoFileFailsTheStart) {
  test::TempDir tmp;
  ASSERT_TRUE(writeFile(tmp.path() + "/file", "x", 0600));
  Handler ok = [](const Request&, const SendLine&, Signal&) -> Result<Response> { return Response{}; };
  // The configuration directory cannot be created below a regular file.
  auto s = Server::create(tmp.path() + "/file/.veldrift", "1.0.0", ok);
  EXPECT_FALSE(s);
}

TEST(IpcClient, NoInfoFileMeansNoDaemon) {
  test::TempDir tmp;
  auto c = Client::dial(tmp.path());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is("not_found"));
  EXPECT_FALSE(ping(tmp.path()));
}

TEST(IpcClient, ConnectTimesOutWhenTheDaemonCannotAccept) {
  // A listener whose accept queue is full: the system drops further connection attempts, so
  // a connect only ends by the client's own time limit.
  auto listener = listenLoopback();
  ASSERT_TRUE(listener);
  ASSERT_EQ(::listen(listener->get(), 0), 0);
  auto addr = localAddress(listener->get());
  ASSERT_TRUE(addr);
  std::vector<Fd> fillers;
  for (int i = 0; i < 8; ++i) {
    auto fd = dialAddr(*addr, 100ms);
    if (!fd) break;  // the queue is full
    fillers.push_back(std::move(*fd));
  }
  Timing fast;
  fast.connectTimeout = 150ms;
  Client c(DaemonInfo{"tcp", *addr, std::string(64, '0'), 1, "v"}, fast);
  auto start = std::chrono::steady_clock::now();
  auto r = c.doRequest("ping");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp " + *addr + ": i/o timeout");
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace vdft::ipc
