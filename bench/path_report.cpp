// `path_probe report FILE`: the path benchmark's JSON lines (one per measurement, written by
// bench/run-path-bench.sh) as Markdown tables, one section per case (congestion control and
// loss), each figure the median of the repetitions.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Line {
  int rep = 0;
  std::string path, kind;
  Json r;
};

// A percentile that fell among the unanswered messages is longer than the wait: +inf here.
double value(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return kInf;
  return j[key].get<double>();
}

std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ms(std::optional<double> v, double wait) {
  if (!v) return "–";
  if (std::isinf(*v)) return fmt::format("≥ {:.1f} s", wait);
  return fmt::format("{:.0f} ms", std::abs(*v) < 0.5 ? 0.0 : *v);  // no "-0 ms"
}

std::string mbit(std::optional<double> v) { return v && *v >= 0 ? fmt::format("{:.1f}", *v) : "–"; }

class Case {
 public:
  std::vector<Line> lines;

  std::vector<const Line*> find(const std::string& path, const std::string& kind) const {
    std::vector<const Line*> out;
    for (const auto& l : lines)
      if (l.path == path && l.kind == kind) out.push_back(&l);
    return out;
  }
  const Line* findRep(const std::string& path, const std::string& kind, int rep) const {
    for (const auto& l : lines)
      if (l.path == path && l.kind == kind && l.rep == rep) return &l;
    return nullptr;
  }

  void probeRow(const std::string& label, const std::string& path, const std::string& proto) const {
    std::vector<double> idle50, idle99, load50, load99, add50, add99, lost;
    double wait = 0;
    for (const Line* idle : find(path, "idle_" + proto)) {
      idle50.push_back(value(idle->r, "p50"));
      idle99.push_back(value(idle->r, "p99"));
      const Line* load = findRep(path, "load_" + proto, idle->rep);
      if (!load) continue;
      wait = load->r.value("wait_s", 0.0);
      load50.push_back(value(load->r, "p50"));
      load99.push_back(value(load->r, "p99"));
      add50.push_back(value(load->r, "p50") - value(idle->r, "p50"));
      add99.push_back(value(load->r, "p99") - value(idle->r, "p99"));
      const double sent = load->r.value("sent", 0.0), answered = load->r.value("answered", 0.0);
      if (sent > 0) lost.push_back(100.0 * (sent - answered) / sent);
    }
    if (idle50.empty()) return;
    auto lostText = median(lost) ? fmt::format("{:.1f} %", *median(lost)) : "–";
    std::printf("| %s | %s | %s | %s / %s | %s | %s | %s |\n", label.c_str(), ms(median(idle50), wait).c_str(),
                ms(median(idle99), wait).c_str(), ms(median(load50), wait).c_str(), ms(median(load99), wait).c_str(),
                ms(median(add50), wait).c_str(), ms(median(add99), wait).c_str(), lostText.c_str());
  }

  std::optional<double> medianOf(const std::string& path, const std::string& kind, const char* key = "mbit") const {
    std::vector<double> v;
    for (const Line* l : find(path, kind))
      if (l->r.contains(key) && l->r[key].is_number()) v.push_back(l->r[key].get<double>());
    return median(v);
  }

  void print(const std::string& name) const {
    std::printf("### %s\n\n", name.c_str());
    if (auto links = find("link", "link"); !links.empty()) {
      const Json& r = links.front()->r;
      std::printf("Link check: base round trip player↔home %s, delivered %s Mbit/s of UDP payload home→player, "
                  "queueing delay of the full queue (median under a flood) %s.\n\n",
                  ms(value(r, "base_rtt"), 0).c_str(), mbit(r.value("payload_mbit", -1.0)).c_str(),
                  ms(value(r, "queue_ms"), 0).c_str());
    }
    std::printf("| probe (50 messages/s) while a bulk TCP transfer runs home→player | idle p50 | idle p99 "
                "| under load p50 / p99 | added p50 | added p99 under load | unanswered under load (UDP: lost) |\n"
                "|---|---|---|---|---|---|---|\n");
    probeRow("direct routing, TCP 1-byte messages", "direct", "tcp");
    probeRow("direct routing, UDP 100-byte datagrams", "direct", "udp");
    probeRow("haproxy (TCP)", "haproxy", "tcp");
    probeRow("`ssh -R`", "ssh", "tcp");
    probeRow("vdft, TCP 1-byte messages on the same tunnel", "vdft", "tcp");
    probeRow("vdft, UDP 100-byte datagrams on the same tunnel", "vdft", "udp");
    probeRow("vdft, TCP messages on another tunnel", "vdft-other", "tcp");

    std::printf("\n| path | home→player Mbit/s (one stream, under the probes) | player→home Mbit/s (one stream) "
                "| two streams home→player on one path: Mbit/s each | smaller stream's share |\n|---|---|---|---|---|\n");
    for (const auto& [path, label] : std::vector<std::pair<std::string, std::string>>{
             {"direct", "direct routing"}, {"haproxy", "haproxy (TCP)"}, {"ssh", "`ssh -R`"}, {"vdft", "vdft"}}) {
      std::vector<double> a, b, share;
      for (const Line* l : find(path, "fair")) {
        const Json& s = l->r["streams"];
        if (s.size() != 2) continue;
        double x = s[0].get<double>(), y = s[1].get<double>();
        a.push_back(std::max(x, y));
        b.push_back(std::min(x, y));
        if (x + y > 0) share.push_back(100.0 * std::min(x, y) / (x + y));
      }
      std::string fair = a.empty() ? "–" : fmt::format("{} / {}", mbit(median(a)), mbit(median(b)));
      std::string shareText = share.empty() ? "–" : fmt::format("{:.0f} %", *median(share));
      std::printf("| %s | %s | %s | %s | %s |\n", label.c_str(), mbit(medianOf(path, "bulk_down")).c_str(),
                  mbit(medianOf(path, "bulk_up")).c_str(), fair.c_str(), shareText.c_str());
    }

    bool header = false;
    for (const auto& l : lines) {
      if (l.kind != "ss") continue;
      if (!header) {
        std::printf("\n`ss -tmi` of the sending sockets at mid-transfer (repetition %d):\n\n"
                    "| path | socket | Send-Q | not yet sent | send buffer (tb) | cwnd | srtt |\n|---|---|---|---|---|---|---|\n",
                    l.rep);
        header = true;
      }
      auto kib = [&](const char* k) {
        return l.r.contains(k) && l.r[k].is_number() ? fmt::format("{:.0f} KiB", l.r[k].get<double>() / 1024) : "–";
      };
      std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", l.path.c_str(), l.r.value("socket", "").c_str(),
                  kib("sendq").c_str(), kib("notsent").c_str(), kib("tb").c_str(),
                  l.r.contains("cwnd") ? fmt::format("{}", l.r["cwnd"].get<long>()).c_str() : "–",
                  l.r.contains("rtt") ? fmt::format("{:.0f} ms", l.r["rtt"].get<double>()).c_str() : "–");
    }
    std::printf("\n");
  }
};

}  // namespace

int runReport(const std::string& path) {
  std::ifstream f(path);
  if (!f) {
    std::fprintf(stderr, "report: cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<std::string> order;
  std::map<std::string, Case> cases;
  std::string text;
  while (std::getline(f, text)) {
    auto j = Json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("case")) continue;
    const std::string name = j["case"].get<std::string>();
    if (!cases.count(name)) order.push_back(name);
    cases[name].lines.push_back(Line{j.value("rep", 0), j.value("path", ""), j.value("kind", ""), j.value("r", Json::object())});
  }
  for (const auto& name : order) cases[name].print(name);
  return 0;
}
