// The metrics endpoint: the exposition text read back by a small parser of the format, the
// readiness rule, the request head rules, and the listener against hostile clients.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "base/log.hpp"
#include "base/strings.hpp"
#include "config/endpoints.hpp"
#include "daemon/metrics_endpoint.hpp"
#include "daemon/metrics_exposition.hpp"
#include "daemon/metrics_http.hpp"
#include "daemon/metrics_server.hpp"
#include "support/config_env.hpp"
#include "support/tunnel_fixtures.hpp"

namespace vdft::daemon {
namespace {

using namespace std::chrono_literals;
using vdft::testing::eventually;

// --- A reader of the text format, as strict as a scraper --------------------------------

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Exposition {
  std::map<std::string, std::string> types, helps;
  std::vector<Sample> samples;
  std::string error;  // the first violation, "" when none
  std::vector<const Sample*> find(const std::string& name, const std::map<std::string, std::string>& match = {}) const {
    std::vector<const Sample*> out;
    for (const auto& s : samples) {
      if (s.name != name) continue;
      bool all = true;
      for (const auto& [k, v] : match) all &= s.labels.count(k) && s.labels.at(k) == v;
      if (all) out.push_back(&s);
    }
    return out;
  }
};

bool nameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool nameChar(char c) { return nameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

Exposition parseExposition(const std::string& text) {
  Exposition e;
  std::string current;  // the family whose lines are being read
  std::set<std::string> closed;  // families whose lines have ended
  auto enter = [&](const std::string& family) {
    if (family == current) return true;
    if (closed.count(family)) return false;
    if (!current.empty()) closed.insert(current);
    current = family;
    return true;
  };
  if (!text.empty() && text.back() != '\n') e.error = "no final line feed";
  for (const std::string& line : split(text, "\n")) {
    if (!e.error.empty()) break;
    if (line.empty()) continue;
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7);
      auto sp = rest.find(' ');
      std::string name = rest.substr(0, sp), arg = sp == std::string::npos ? "" : rest.substr(sp + 1);
      if (!enter(name)) e.error = "family " + name + " split: " + line;
      auto& map = line[2] == 'H' ? e.helps : e.types;
      if (map.count(name)) e.error = "second " + line.substr(0, 6) + " for " + name;
      if (line[2] == 'T' && !e.find(name).empty()) e.error = "TYPE after samples: " + name;
      std::string help;
      for (std::size_t i = 0; i < arg.size(); ++i) {
        if (arg[i] == '\\' && i + 1 < arg.size() && (arg[i + 1] == '\\' || arg[i + 1] == 'n')) {
          help += arg[i + 1] == 'n' ? '\n' : '\\';
          ++i;
        } else {
          help += arg[i];
        }
      }
      map[name] = help;
      continue;
    }
    if (line[0] == '#') continue;
    Sample s;
    std::size_t i = 0;
    if (!nameStart(line[0])) {
      e.error = "bad metric name: " + line;
      break;
    }
    while (i < line.size() && nameChar(line[i])) s.name += line[i++];
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::string key;
        while (i < line.size() && line[i] != '=') key += line[i++];
        if (key.empty() || !nameStart(key[0]) || key.find(':') != std::string::npos) e.error = "bad label name: " + line;
        if (i + 1 >= line.size() || line[i + 1] != '"') {
          e.error = "unquoted label value: " + line;
          break;
        }
        i += 2;
        std::string value;
        bool ended = false;
        while (i < line.size()) {
          char c = line[i++];
          if (c == '"') {
            ended = true;
            break;
          }
          if (c == '\\') {
            if (i >= line.size()) break;
            char n = line[i++];
            if (n == '\\') value += '\\';
            else if (n == '"') value += '"';
            else if (n == 'n') value += '\n';
            else e.error = "bad escape in " + line;
          } else {
            value += c;
          }
        }
        if (!ended) e.error = "unterminated label value: " + line;
        if (s.labels.count(key)) e.error = "repeated label: " + line;
        s.labels[key] = value;
        if (i < line.size() && line[i] == ',') ++i;
        if (!e.error.empty()) break;
      }
      if (i >= line.size() || line[i] != '}') {
        if (e.error.empty()) e.error = "unterminated labels: " + line;
        break;
      }
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') {
      e.error = "no value: " + line;
      break;
    }
    std::string v = line.substr(i + 1);
    char* end = nullptr;
    s.value = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0') e.error = "bad value: " + line;
    // A counter's samples carry its name; a family is its TYPE line's name.
    if (!e.types.count(s.name)) e.error = "sample without TYPE: " + line;
    if (!enter(s.name)) e.error = "family " + s.name + " split: " + line;
    e.samples.push_back(std::move(s));
  }
  for (const auto& [name, type] : e.types) {
    if (!e.helps.count(name) && e.error.empty()) e.error = "no HELP for " + name;
  }
  return e;
}

SessionMetrics session(std::string id, std::string name, std::string state) {
  SessionMetrics s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.state = std::move(state);
  return s;
}

TEST(MetricsExposition, ParsesBackWithEveryFamilyTypedAndLabelsEscaped) {
  MetricsSnapshot snap;
  snap.version = "1.4.0";
  // A name with everything the format must escape, and a byte that is no UTF-8.
  SessionMetrics a = session("6fc2dc65", "say \"hi\" C:\\srv\nnext \xff", "live");
  a.bytesIn = 5'000'000'000;
  a.bytesOut = 42;
  a.reconnects = 3;
  a.tcpConnections = 2;
  a.udpFlows = 1;
  a.drops[static_cast<std::size_t>(tunnel::DropReason::stale)] = 7;
  a.drops[static_cast<std::size_t>(tunnel::DropReason::flowLimit)] = 1;
  SessionMetrics b = session("0a1b2c3d", "Web", "reconnecting");
  snap.sessions = {b, a};
  snap.heartbeatLastSuccessUnix = 1'799'000'000;
  snap.heartbeatFailures = 4;

  Exposition e = parseExposition(renderMetrics(snap));
  ASSERT_EQ(e.error, "");
  EXPECT_EQ(e.types, (std::map<std::string, std::string>{
                         {"vdft_build_info", "gauge"},
                         {"vdft_sessions", "gauge"},
                         {"vdft_session_live", "gauge"},
                         {"vdft_session_bytes_total", "counter"},
                         {"vdft_session_reconnects_total", "counter"},
                         {"vdft_session_tcp_connections", "gauge"},
                         {"vdft_session_udp_flows", "gauge"},
                         {"vdft_session_dropped_datagrams_total", "counter"},
                         {"vdft_heartbeat_last_success_timestamp_seconds", "gauge"},
                         {"vdft_heartbeat_failures_total", "counter"},
                     }));
  for (const auto& [name, help] : e.helps) EXPECT_FALSE(help.empty()) << name;

  auto one = [&](const std::string& name, const std::map<std::string, std::string>& match) {
    auto found = e.find(name, match);
    EXPECT_EQ(found.size(), 1u) << name;
    return found.empty() ? -1.0 : found[0]->value;
  };
  EXPECT_EQ(one("vdft_build_info", {{"version", "1.4.0"}}), 1);
  EXPECT_EQ(one("vdft_sessions", {}), 2);
  const std::string readBack = "say \"hi\" C:\\srv\nnext \xef\xbf\xbd";
  const std::map<std::string, std::string> ida{{"id", "6fc2dc65"}, {"name", readBack}};
  const std::map<std::string, std::string> idb{{"id", "0a1b2c3d"}, {"name", "Web"}};
  EXPECT_EQ(one("vdft_session_live", ida), 1);
  EXPECT_EQ(one("vdft_session_live", idb), 0);
  auto with = [](std::map<std::string, std::string> m, std::string k, std::string v) {
    m[k] = v;
    return m;
  };
  EXPECT_EQ(one("vdft_session_bytes_total", with(ida, "direction", "in")), 5e9);
  EXPECT_EQ(one("vdft_session_bytes_total", with(ida, "direction", "out")), 42);
  EXPECT_EQ(e.find("vdft_session_bytes_total").size(), 4u);
  EXPECT_EQ(one("vdft_session_reconnects_total", ida), 3);
  EXPECT_EQ(one("vdft_session_tcp_connections", ida), 2);
  EXPECT_EQ(one("vdft_session_udp_flows", ida), 1);
  EXPECT_EQ(one("vdft_session_dropped_datagrams_total", with(ida, "reason", "stale")), 7);
  EXPECT_EQ(one("vdft_session_dropped_datagrams_total", with(ida, "reason", "flow_limit")), 1);
  EXPECT_EQ(one("vdft_session_dropped_datagrams_total", with(ida, "reason", "relay_queue_full")), 0);
  EXPECT_EQ(e.find("vdft_session_dropped_datagrams_total").size(), 2 * tunnel::kDropReasons);
  EXPECT_EQ(one("vdft_heartbeat_last_success_timestamp_seconds", {}), 1.799e9);
  EXPECT_EQ(one("vdft_heartbeat_failures_total", {}), 4);

  // No sessions: every family is still announced.
  Exposition empty = parseExposition(renderMetrics(MetricsSnapshot{"dev", {}, 0, 0}));
  ASSERT_EQ(empty.error, "");
  EXPECT_EQ(empty.types.size(), 10u);
  EXPECT_TRUE(empty.find("vdft_session_live").empty());
}

TEST(MetricsExposition, TheParserCatchesWhatAScraperRefuses) {
  // The checks above are only as good as the parser: it must refuse the faults it looks for.
  for (const char* bad : {
           "# HELP a x\n# TYPE a gauge\na{name=\"q\"q\"} 1\n",   // an unescaped quote
           "# HELP a x\n# TYPE a gauge\na{name=\"a\\tb\"} 1\n",  // an escape the format has not
           "# HELP a x\n# TYPE a gauge\na{name=\"x\n\"} 1\n",     // a raw line feed
           "# HELP a x\na 1\n",                                    // no TYPE
           "# HELP a x\n# TYPE a gauge\n# HELP b y\n# TYPE b gauge\nb 1\na 2\n",  // split family
           "# HELP a x\n# TYPE a gauge\na one\n",
       }) {
    EXPECT_NE(parseExposition(bad).error, "") << bad;
  }
  EXPECT_EQ(escapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  EXPECT_EQ(escapeHelp("a\\b\nc\"d"), "a\\\\b\\nc\"d");
}

TEST(MetricsReadiness, ReadyOnlyWithSessionsAllLive) {
  struct Case {
    std::vector<std::string> states;
    bool ready;
    int live;
  };
  for (const auto& c : std::vector<Case>{
           {{}, false, 0},
           {{"live"}, true, 1},
           {{"live", "live"}, true, 2},
           {{"live", "reconnecting"}, false, 1},
           {{"connecting"}, false, 0},
           {{"lost", "live"}, false, 1},
       }) {
    MetricsSnapshot snap;
    for (std::size_t i = 0; i < c.states.size(); ++i) snap.sessions.push_back(session(std::to_string(i), "t", c.states[i]));
    Readiness r = readiness(snap);
    EXPECT_EQ(r.ready, c.ready) << c.states.size();
    EXPECT_EQ(r.live, c.live);
    EXPECT_EQ(r.sessions, static_cast<int>(c.states.size()));
    EXPECT_EQ(readinessBody(r), fmt::format("{{\"ready\": {}, \"sessions\": {}, \"live\": {}}}\n", c.ready,
                                            c.states.size(), c.live));
  }
}

// --- Request heads and routing ------------------------------------------------------

TEST(MetricsHttp, RequestHeads) {
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\nHost: x\r\n"), std::nullopt);
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\nHost: x\r\n\r\nrest"), 27u);
  EXPECT_EQ(headEnd("GET / HTTP/1.0\n\n"), 16u);
  EXPECT_FALSE(requestLineRefused("GET /metr"));
  EXPECT_FALSE(requestLineRefused("GET /metrics HTTP/1.1\r\n"));
  for (const char* line : {"\x16\x03\x01\x02\r\n", "GET /metrics\r\n", "GET metrics HTTP/1.1\r\n",
                           "GET /metrics HTTP/2.0\r\n", "GET  /metrics HTTP/1.1\r\n", "G(T / HTTP/1.1\r\n", "\r\n\r\n",
                           "GET http:/ready HTTP/1.1\r\n", "GET http:///ready HTTP/1.1\r\n", "GET ** HTTP/1.1\r\n",
                           "GET 1http://x/ready HTTP/1.1\r\n"}) {
    EXPECT_TRUE(requestLineRefused(line)) << line;
  }
  // The other target forms route on their path; one empty line before the request is
  // skipped (a second one is not).
  struct Form {
    std::string head, method, path;
  };
  for (const auto& f : std::vector<Form>{{"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS", "*"},
                                         {"GET http://x:9464/ready HTTP/1.1\r\n\r\n", "GET", "/ready"},
                                         {"GET HTTPS://x/metrics?y=/z HTTP/1.1\r\n\r\n", "GET", "/metrics"},
                                         {"GET http://x HTTP/1.1\r\n\r\n", "GET", "/"},
                                         {"GET http://x?a=/ready HTTP/1.1\r\n\r\n", "GET", "/"},
                                         {"\r\nGET /ready HTTP/1.1\r\n\r\n", "GET", "/ready"},
                                         {"\nHEAD /ready HTTP/1.0\n\n", "HEAD", "/ready"}}) {
    EXPECT_FALSE(requestLineRefused(f.head)) << f.head;
    ASSERT_EQ(headEnd(f.head), f.head.size()) << f.head;
    auto r = parseRequestHead(f.head);
    ASSERT_TRUE(r) << f.head;
    EXPECT_EQ(r->method, f.method) << f.head;
    EXPECT_EQ(r->path, f.path) << f.head;
  }
  EXPECT_EQ(headEnd("\r\n\r\n"), 4u) << "a second empty line is an empty request line";
  EXPECT_FALSE(parseRequestHead("\r\n\r\n"));
  auto req = parseRequestHead("HEAD /ready?x=1 HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "HEAD");
  EXPECT_EQ(req->path, "/ready");
  EXPECT_FALSE(req->hasBody);
  EXPECT_TRUE(parseRequestHead("POST /m HTTP/1.1\r\nContent-Length: 5\r\n\r\n")->hasBody);
  EXPECT_FALSE(parseRequestHead("GET /m HTTP/1.1\r\nContent-Length: 0\r\n\r\n")->hasBody);
  EXPECT_TRUE(parseRequestHead("GET /m HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n")->hasBody);
  EXPECT_FALSE(parseRequestHead("GET /m HTTP/1.1\r\nno colon here\r\n\r\n"));
  EXPECT_FALSE(parseRequestHead("GET /m HTTP/1.1\r\n folded: x\r\n\r\n"));
}

TEST(MetricsHttp, Routes) {
  int snapshots = 0;
  MetricsSnapshot snap;
  snap.version = "dev";
  snap.sessions = {session("6fc2dc65", "Web", "live")};
  SnapshotFn fn = [&] {
    ++snapshots;
    return snap;
  };
  struct Case {
    std::string method, path;
    bool body;
    int status;
    std::string type;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/metrics", false, 200, "text/plain; version=0.0.4"},
           {"HEAD", "/metrics", false, 200, "text/plain; version=0.0.4"},
           {"GET", "/ready", false, 200, "application/json"},
           {"GET", "/", false, 404, "text/plain; charset=utf-8"},
           {"GET", "/metrics/", false, 404, "text/plain; charset=utf-8"},
           {"POST", "/metrics", false, 405, "text/plain; charset=utf-8"},
           {"DELETE", "/nothing", false, 405, "text/plain; charset=utf-8"},
           {"OPTIONS", "*", false, 405, "text/plain; charset=utf-8"},
           {"GET", "*", false, 404, "text/plain; charset=utf-8"},
           {"GET", "/metrics", true, 400, "text/plain; charset=utf-8"},
       }) {
    HttpAnswer a = answerMetricsRequest({c.method, c.path, c.body}, fn);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.contentType, c.type) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(a.headers, (decltype(a.headers){{"Allow", "GET, HEAD"}}));
    }
  }
  EXPECT_EQ(snapshots, 3) << "only the answers that need it take a snapshot";
  snap.sessions[0].state = "reconnecting";
  HttpAnswer notReady = answerMetricsRequest({"GET", "/ready", false}, fn);
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "{\"ready\": false, \"sessions\": 1, \"live\": 0}\n");

  HttpAnswer a;
  a.body = "abc";
  EXPECT_EQ(formatAnswer(a, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(formatAnswer(a, true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
}

// --- The listener ----------------------------------------------------------------------

class MetricsServerTest : public ::testing::Test {
 protected:
  void start(MetricsTiming timing = {}, MetricsLimits limits = {}) {
    config::ListenAddress addr{"127.0.0.1", 0, false, {}};  // port 0: the system picks one
    auto s = MetricsServer::listen(
        addr,
        [this](const HttpRequestHead& req) {
          ++answered;
          HttpAnswer a;
          a.body = req.path == "/big" ? std::string(32 << 20, 'x') : "hello " + req.path + "\n";
          return a;
        },
        timing, limits);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    port = std::stoi(server->address().substr(server->address().rfind(':') + 1));
  }
  int connect() { return vdft::testing::connectTcp("127.0.0.1", port, 10s); }
  int nonReader();
  // One exchange: what came back until the server closed (or "<timeout>").
  std::string exchange(const std::string& request) {
    int fd = connect();
    if (fd < 0) return "<no connection>";
    vdft::testing::sendAll(fd, request.data(), request.size());
    std::vector<std::uint8_t> got;
    bool ok = vdft::testing::readToEnd(fd, got);
    ::close(fd);
    return ok ? std::string(got.begin(), got.end()) : "<timeout>";
  }
  // The server closed its side: a read sees the end (or a reset).
  static bool closedByServer(int fd) {
    char b[4096];
    for (;;) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  std::atomic<int> answered{0};
  std::unique_ptr<MetricsServer> server;
  int port = 0;
};

TEST_F(MetricsServerTest, AnswersOneRequestPerConnectionAndCloses) {
  start();
  EXPECT_EQ(exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\nConnection: close\r\n\r\nhello /a\n");
  EXPECT_EQ(exchange("HEAD /a HTTP/1.0\n\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\nConnection: close\r\n\r\n");
  // A second request on the same connection (or a body) is read and dropped, not answered.
  std::string two = exchange("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  EXPECT_NE(two.find("hello /a"), std::string::npos);
  EXPECT_EQ(two.find("hello /b"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }, 5s));
}

TEST_F(MetricsServerTest, GarbageAndOversizedHeadsAreRefused) {
  start();
  for (const std::string& bad : {std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n", 13),
                                 std::string("hello there\r\n"), std::string("GET /a HTTP/1.1\r\nbad header\r\n\r\n")}) {
    EXPECT_EQ(exchange(bad).substr(0, 24), "HTTP/1.1 400 Bad Request") << bad;
  }
  // A head past the limit, with or without line ends, is refused without waiting for more.
  EXPECT_EQ(exchange(std::string(5000, 'A')).substr(0, 44), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(exchange("GET /a HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n").substr(0, 12), "HTTP/1.1 431");
  EXPECT_EQ(answered.load(), 0);
}

// A client that never reads a 32 MiB answer: its write is stuck in a full socket.
int MetricsServerTest::nonReader() {
  int fd = connect();
  if (fd < 0) return fd;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (!vdft::testing::sendAll(fd, "GET /big HTTP/1.1\r\n\r\n", 21)) return -1;
  return fd;
}

TEST_F(MetricsServerTest, IdleConnectionsAreCutOldestFirstToLetOthersIn) {
  MetricsTiming timing;
  timing.exchange = 10min;  // never reached here: whatever is closed was cut to make room
  MetricsLimits limits;
  limits.maxConnections = 16;
  start(timing, limits);

  int sleeper = nonReader();
  ASSERT_GE(sleeper, 0);
  ASSERT_TRUE(eventually([&] { return answered.load() == 1; }, 5s));
  // 200 connections that send nothing.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = connect();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Others are still answered, at once, and the server holds no more than its cap.
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(exchange("GET /ok HTTP/1.1\r\n\r\n").find("hello /ok"), std::string::npos) << i;
  }
  EXPECT_LE(server->connections(), limits.maxConnections);
  // Seen from the clients, without touching the connections: the oldest were closed by the
  // server (a read sees the end or a reset at once), the newest are still open (nothing to
  // read yet). The writer of the big answer is never the one cut.
  auto closedNow = [](int fd) {
    char b[16];
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  std::string states;
  const std::size_t wantCut = 200 - (limits.maxConnections - 1);
  EXPECT_TRUE(eventually(
      [&] {
        states.clear();
        for (int fd : idle) states += closedNow(fd) ? 'x' : 'o';
        auto firstOpen = states.find('o');
        return firstOpen != std::string::npos && firstOpen >= wantCut && states.find('x', firstOpen) == std::string::npos;
      },
      5s))
      << states;
  EXPECT_FALSE(closedNow(sleeper));
  for (int fd : idle) ::close(fd);
  ::close(sleeper);
}

TEST_F(MetricsServerTest, TheDeadlineEndsARequestThatNeverEndsAndAReaderThatNeverReads) {
  MetricsTiming timing;
  timing.exchange = 1500ms;
  start(timing);
  // One byte at a time would do the same: never the blank line.
  int trickler = connect();
  ASSERT_GE(trickler, 0);
  ASSERT_TRUE(vdft::testing::sendAll(trickler, "GET /a HTTP/1.1\r\nX: ", 20));
  int sleeper = nonReader();
  ASSERT_GE(sleeper, 0);
  ASSERT_TRUE(eventually([&] { return answered.load() == 1; }, 5s));
  // Meanwhile others are answered.
  EXPECT_NE(exchange("GET /ok HTTP/1.1\r\n\r\n").find("hello /ok"), std::string::npos);
  EXPECT_TRUE(closedByServer(trickler));
  // The non-reader is not read here (its unsent answer trickles through a tiny window):
  // the server no longer holding it is what counts.
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }, 10s)) << server->connections();
  ::close(trickler);
  ::close(sleeper);
}

TEST_F(MetricsServerTest, StopEndsOpenConnections) {
  start();
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) fds.push_back(connect());
  ASSERT_TRUE(eventually([&] { return server->connections() == 10; }, 5s));
  server->stop();
  EXPECT_EQ(server->connections(), 0u);
  for (int fd : fds) {
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
  }
  EXPECT_LT(vdft::testing::connectTcp("127.0.0.1", port, 1s), 0) << "nothing listens any more";
}

TEST(MetricsServer, AnAddressInUseIsTriedAFewTimesThenAnError) {
  auto first = MetricsServer::listen({"127.0.0.1", 0, false, {}}, [](const HttpRequestHead&) { return HttpAnswer{}; });
  ASSERT_TRUE(first);
  const std::string taken = (*first)->address();
  config::ListenAddress same{"127.0.0.1", std::stoi(taken.substr(taken.rfind(':') + 1)), false, {}};
  std::vector<std::string> logged;
  setLogHook([&](std::string_view line) { logged.emplace_back(line); });
  MetricsTiming quick;
  quick.bindAttempts = 3;
  quick.bindRetryPause = 10ms;
  auto second = MetricsServer::listen(same, [](const HttpRequestHead&) { return HttpAnswer{}; }, quick);
  setLogHook(nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp " + taken + ": address already in use");
  EXPECT_EQ(logged, std::vector<std::string>{"metrics endpoint: " + taken + " is in use; trying again for up to 20 ms"});
}

// A successor that starts while its predecessor still holds the port (where no file lock
// orders the two) gets it once the predecessor lets go.
TEST(MetricsServer, APortLetGoDuringTheRetriesIsTaken) {
  auto holder = std::make_unique<std::unique_ptr<MetricsServer>>();
  auto first = MetricsServer::listen({"127.0.0.1", 0, false, {}}, [](const HttpRequestHead&) { return HttpAnswer{}; });
  ASSERT_TRUE(first);
  *holder = std::move(*first);
  const std::string taken = (*holder)->address();
  config::ListenAddress same{"127.0.0.1", std::stoi(taken.substr(taken.rfind(':') + 1)), false, {}};
  // The predecessor goes away as soon as the first attempt has failed.
  setLogHook([&](std::string_view line) {
    if (line.find("is in use; trying again") != std::string_view::npos) holder->reset();
  });
  MetricsTiming patient;
  patient.bindAttempts = 100;
  patient.bindRetryPause = 20ms;
  auto second = MetricsServer::listen(same, [](const HttpRequestHead&) { return HttpAnswer{}; }, patient);
  setLogHook(nullptr);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->address(), taken);
  EXPECT_EQ(*holder, nullptr) << "the first attempt failed";
}

TEST(MetricsServer, TheExchangeDeadlineIsShortenedOnlyInDevMode) {
  vdft::test::ScopedEnv exchange{"VDFT_METRICS_EXCHANGE_MS", "700"};
  config::SetDevMode(false);
  EXPECT_EQ(metricsTiming().exchange, MetricsTiming{}.exchange);
  config::SetDevMode(true);
  EXPECT_EQ(metricsTiming().exchange, 700ms);
  for (const char* bad : {"0", "-5", "7s", ""}) {
    vdft::test::ScopedEnv wrong{"VDFT_METRICS_EXCHANGE_MS", bad};
    EXPECT_EQ(metricsTiming().exchange, MetricsTiming{}.exchange) << bad;
  }
  config::SetDevMode(false);
}

}  // namespace
}  // namespace vdft::daemon
