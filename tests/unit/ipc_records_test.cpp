#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "ipc/info.hpp"
#include "ipc/records.hpp"
#include "support/temp_dir.hpp"

namespace vdft::ipc {
namespace {

TEST(IpcRecords, SessionInfoKeysInOrderAndEmptyOptionalsOmitted) {
  SessionInfo full{"nethernet", true, "6fc2dc65", "Survival", "tcp+udp", 19132, "127.0.0.1", "localhost", 40123,
                   "eu1.example:40123", "live", 1700000000, 2, 5000000000LL, 42, "ok"};
  EXPECT_EQ(encodeRecord(full),
            R"({"mode":"nethernet","experimental":true,"id":"6fc2dc65","label":"Survival","protocol":"tcp+udp",)"
            R"("local_port":19132,"local_host":"127.0.0.1","preferred_local_host":"localhost","remote_port":40123,)"
            R"("address":"eu1.example:40123","state":"live","started_at":1700000000,"reconnects":2,)"
            R"("bytes_in":5000000000,"bytes_out":42,"health":"ok"})");

  SessionInfo bare;
  bare.id = "abc";
  bare.state = "lost";
  EXPECT_EQ(encodeRecord(bare),
            R"({"id":"abc","label":"","protocol":"","local_port":0,"remote_port":0,"address":"","state":"lost",)"
            R"("started_at":0,"reconnects":0,"bytes_in":0,"bytes_out":0})");

  SessionInfo back;
  ASSERT_TRUE(decodeRecord(encodeRecord(full), back));
  EXPECT_EQ(back, full);
}

TEST(IpcRecords, SessionInfoDroppedDatagramsAreAddedCompatibly) {
  SessionInfo s;
  s.id = "abc";
  s.udpDropped = 5'000'000'000LL;
  EXPECT_EQ(encodeRecord(s),
            R"({"id":"abc","label":"","protocol":"","local_port":0,"remote_port":0,"address":"","state":"",)"
            R"("started_at":0,"reconnects":0,"bytes_in":0,"bytes_out":0,"udp_dropped":5000000000})");
  SessionInfo back;
  ASSERT_TRUE(decodeRecord(encodeRecord(s), back));
  EXPECT_EQ(back, s);
  // A record from a daemon that does not send the member reads as none dropped.
  SessionInfo old;
  ASSERT_TRUE(decodeRecord(R"({"id":"abc","state":"live","bytes_in":1})", old));
  EXPECT_EQ(old.udpDropped, 0);
  EXPECT_EQ(old.bytesIn, 1);
}

TEST(IpcRecords, ArgumentAndResultRecords) {
  struct Case { std::string got, want; };
  StartArgs startAll;
  startAll.all = true;
  StartArgs startSel{{"6fc2", "Survival"}, false, "192.168.1.20"};
  StatusInfo status{4242, "1.4.0", 1700000000, 3, true, "", "", "", ""};
  StatusInfo failing{1, "dev", 5, 0, true, "device removed", "3 consecutive failures: timeout", "", ""};
  StatusInfo metrics{7, "dev", 5, 1, false, "", "", "[::1]:9464", ""};
  StatusInfo metricsFailed{7, "dev", 5, 1, false, "", "", "", "listen tcp 127.0.0.1:80: permission denied"};
  StartResult partial;
  partial.errors = {"a: already starting"};
  for (const auto& c : std::vector<Case>{
           {encodeRecord(startAll), R"({"selectors":null,"all":true})"},
           {encodeRecord(startSel), R"({"selectors":["6fc2","Survival"],"all":false,"local_host":"192.168.1.20"})"},
           {encodeRecord(StopArgs{{"ab"}, false}), R"({"ids":["ab"],"all":false})"},
           {encodeRecord(StopResult{}), R"({"stopped":null})"},
           {encodeRecord(StopResult{{"6fc2dc65"}}), R"({"stopped":["6fc2dc65"]})"},
           {encodeRecord(LogsArgs{"6fc2", true, 50}), R"({"id":"6fc2","follow":true,"tail":50})"},
           {encodeRecord(ListResult{}), R"({"sessions":null})"},
           {encodeRecord(StartResult{}), R"({"started":null})"},
           {encodeRecord(partial), R"({"started":null,"errors":["a: already starting"]})"},
           {encodeRecord(status), R"({"pid":4242,"version":"1.4.0","started_at":1700000000,"sessions":3,"heartbeat":true})"},
           {encodeRecord(failing),
            R"({"pid":1,"version":"dev","started_at":5,"sessions":0,"heartbeat":true,"stopped_reason":"device removed",)"
            R"("heartbeat_error":"3 consecutive failures: timeout"})"},
           {encodeRecord(metrics),
            R"({"pid":7,"version":"dev","started_at":5,"sessions":1,"heartbeat":false,"metrics_address":"[::1]:9464"})"},
           {encodeRecord(metricsFailed), R"({"pid":7,"version":"dev","started_at":5,"sessions":1,"heartbeat":false,)"
                                         R"("metrics_error":"listen tcp 127.0.0.1:80: permission denied"})"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
  for (const StatusInfo& sent : {metrics, metricsFailed}) {
    StatusInfo back;
    ASSERT_TRUE(decodeRecord(encodeRecord(sent), back));
    EXPECT_EQ(back.metricsAddress, sent.metricsAddress);
    EXPECT_EQ(back.metricsError, sent.metricsError);
    EXPECT_TRUE(back.metricsReported);
  }
  // A daemon with the endpoint switched off still says so; one that predates the endpoint
  // says nothing, and the front end must be able to tell the two apart.
  StatusInfo off{7, "dev", 5, 1, false, "", "", "", ""};
  off.metricsReported = true;
  EXPECT_EQ(encodeRecord(off), R"({"pid":7,"version":"dev","started_at":5,"sessions":1,"heartbeat":false,"metrics_address":""})");
  StatusInfo offBack, older;
  ASSERT_TRUE(decodeRecord(encodeRecord(off), offBack));
  EXPECT_TRUE(offBack.metricsReported);
  EXPECT_EQ(offBack.metricsAddress, "");
  ASSERT_TRUE(decodeRecord(R"({"pid":7,"version":"0.3.9","started_at":5,"sessions":1,"heartbeat":false})", older));
  EXPECT_FALSE(older.metricsReported);
}

TEST(IpcRecords, RequestAndResponseEnvelopes) {
  EXPECT_EQ(encodeRecord(Request{"ping", "tok", ""}), R"({"cmd":"ping","token":"tok"})");
  EXPECT_EQ(encodeRecord(Request{"stop", "tok", R"({"ids":null,"all":true})"}),
            R"({"cmd":"stop","token":"tok","args":{"ids":null,"all":true}})");
  Response okOnly;
  okOnly.ok = true;
  EXPECT_EQ(encodeRecord(okOnly), R"({"ok":true})");
  Response line;
  line.ok = true;
  line.stream = true;
  line.line = "<b> & more";
  // The service's encoder escapes HTML characters; the daemon speaks the same way.
  EXPECT_EQ(encodeRecord(line), R"({"ok":true,"stream":true,"line":"\u003cb\u003e \u0026 more"})");
  Response err;
  err.error = "no such session: x";
  EXPECT_EQ(encodeRecord(err), R"({"ok":false,"error":"no such session: x"})");

  Request req;
  ASSERT_TRUE(decodeRecord(R"({"cmd":"start","token":"t","args":{"all":true},"extra":1})", req));
  EXPECT_EQ(req.cmd, "start");
  EXPECT_EQ(req.args, R"({"all":true})");
  StartArgs args;
  ASSERT_TRUE(decodeRecord(req.args, args));
  EXPECT_TRUE(args.all);
}

TEST(IpcRecords, DecodingNullsAndErrors) {
  StartResult res;
  res.started.resize(2);
  ASSERT_TRUE(decodeRecord(R"({"started":null,"errors":null})", res));
  EXPECT_TRUE(res.started.empty());
  EXPECT_TRUE(res.errors.empty());

  StopArgs stop{{"keep"}, true};
  ASSERT_TRUE(decodeRecord("null", stop));  // null leaves the record as it was
  EXPECT_TRUE(stop.all);

  struct Case { std::string raw, wantError; };
  for (const auto& c : std::vector<Case>{
           {"", "unexpected end of JSON input"},
           {"  \n", "unexpected end of JSON input"},
           {R"({"selectors":"abc"})", "json: cannot unmarshal string into StartArgs.selectors of type []string"},
           {R"({"all":"yes"})", "json: cannot unmarshal string into StartArgs.all of type bool"},
           {R"([1,2])", "json: cannot unmarshal array into StartArgs"},
       }) {
    StartArgs a;
    auto st = decodeRecord(c.raw, a);
    ASSERT_FALSE(st) << c.raw;
    EXPECT_EQ(st.error().message(), c.wantError) << c.raw;
  }
  StartArgs a;
  auto st = decodeRecord("{oops", a);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("invalid JSON"), std::string::npos);

  LogsArgs logs;
  EXPECT_FALSE(decodeRecord(R"({"tail":1.5})", logs));
  ASSERT_TRUE(decodeRecord(R"({"id":"x","tail":-1})", logs));
  EXPECT_EQ(logs.tail, -1);

  ListResult list;
  auto bad = decodeRecord(R"({"sessions":[{"id":7}]})", list);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number into SessionInfo.id of type string");
}

TEST(IpcInfoFile, WrittenPrettyWithPrivateModesAndReadBack) {
  test::TempDir tmp;
  std::string dir = tmp.path() + "/.veldrift";
  DaemonInfo info{"tcp", "127.0.0.1:41234", std::string(64, 'a'), 777, "1.2.3"};
  ASSERT_TRUE(writeInfo(dir, info));

  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(infoPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(infoPath(dir), dir + "/daemon.json");
  EXPECT_EQ(logPath(dir), dir + "/daemon.log");

  auto text = readFile(infoPath(dir));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"transport\": \"tcp\",\n  \"addr\": \"127.0.0.1:41234\",\n  \"token\": \"" +
                       std::string(64, 'a') + "\",\n  \"pid\": 777,\n  \"version\": \"1.2.3\"\n}");
  auto back = readInfo(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addr, info.addr);
  EXPECT_EQ(back->token, info.token);
  EXPECT_EQ(back->pid, 777);
  EXPECT_EQ(back->version, "1.2.3");
}

TEST(IpcInfoFile, MissingOrBrokenFileMeansNoDaemon) {
  test::TempDir tmp;
  auto missing = readInfo(tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is("not_found"));

  for (const char* content : {"", "{\"transport\":", "[]", "{\"pid\":\"x\"}"}) {
    ASSERT_TRUE(writeFile(infoPath(tmp.path()), content, 0600));
    EXPECT_FALSE(readInfo(tmp.path())) << content;
  }
  removeInfo(tmp.path());
  EXPECT_FALSE(fileExists(infoPath(tmp.path())));
  removeInfo(tmp.path());  // a second removal is harmless
}

TEST(IpcInfoFile, OnlyTheOwnerRemovesIt) {
  test::TempDir tmp;
  std::string mine(64, '1'), theirs(64, '2');
  ASSERT_TRUE(writeInfo(tmp.path(), DaemonInfo{"tcp", "127.0.0.1:1", theirs, 2, "v"}));
  removeInfoIfOwned(tmp.path(), mine);
  EXPECT_TRUE(fileExists(infoPath(tmp.path())));
  removeInfoIfOwned(tmp.path(), theirs);
  EXPECT_FALSE(fileExists(infoPath(tmp.path())));
}

TEST(IpcToken, SixtyFourLowercaseHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = randomToken();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);

  std::string a(64, 'f');
  std::string b = a;
  EXPECT_TRUE(tokenEquals(a, b));
  b[63] = 'e';
  EXPECT_FALSE(tokenEquals(a, b));
  EXPECT_FALSE(tokenEquals(a, a.substr(0, 63)));
  EXPECT_FALSE(tokenEquals(a, ""));
}

}  // namespace
}  // namespace vdft::ipc
