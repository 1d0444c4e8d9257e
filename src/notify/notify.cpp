#include "notify/notify.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "config/settings.hpp"
#include "platform/process.hpp"

namespace vdft::notify {

namespace {
const char* const kBrand = "Veldrift \xe2\x80\x94 ";  // em dash with a space on each side
}

std::string label(std::string_view kind) {
  if (kind == "down") return "tunnel down";
  if (kind == "failover") return "tunnel failover";
  if (kind == "reconnected") return "tunnel reconnected";
  return std::string(kind);
}

std::string summary(std::string_view tunnel, std::string_view kind, std::string_view detail) {
  std::string s = kBrand + label(kind) + ": " + std::string(tunnel);
  if (!detail.empty()) s += " (" + std::string(detail) + ")";
  return s;
}

std::string webhookBody(std::string_view tunnel, std::string_view kind, std::string_view detail) {
  const std::string text = summary(tunnel, kind, detail);
  OrderedJson j = OrderedJson::object();
  j["content"] = text;
  j["detail"] = std::string(detail);
  j["event"] = std::string(kind);
  j["text"] = text;
  j["tunnel"] = std::string(tunnel);
  return jsonCompact(j);
}

std::string psSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\'') continue;
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(text[i + 2]);
      if (d >= 0x98 && d <= 0x9B) {
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string balloonScript(std::string_view title, std::string_view text, const Timing& timing) {
  return "Add-Type -AssemblyName System.Windows.Forms; Add-Type -AssemblyName System.Drawing; "
         "$n = New-Object System.Windows.Forms.NotifyIcon; "
         "$n.Icon = [System.Drawing.SystemIcons]::Information; "
         "$n.BalloonTipTitle = '" +
         psSafe(title) + "'; $n.BalloonTipText = '" + psSafe(text) +
         "'; $n.Visible = $true; $n.ShowBalloonTip(" + std::to_string(timing.balloonShow.count()) +
         "); Start-Sleep -Seconds " + std::to_string(timing.balloonLinger.count()) + "; $n.Dispose()";
}

std::vector<std::string> desktopCommand(std::string_view title, std::string_view text, const Timing& timing) {
#ifdef _WIN32
  return {"powershell", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
          balloonScript(title, text, timing)};
#else
  // Arguments, never a shell line: the texts come from tunnel names and the service.
  return {"notify-send", "--app-name=Veldrift", "--expire-time=" + std::to_string(timing.balloonShow.count()), "--",
          std::string(title), std::string(text)};
#endif
}

void Desktop(const std::string& title, const std::string& text) {
  // A missing helper or a failed balloon is not worth reporting to anyone.
  (void)platform::runProcess(desktopCommand(title, text));
}

Channels defaultChannels() {
  Channels c;
  c.desktop = [](const std::string& title, const std::string& text) { Desktop(title, text); };
  c.webhook = [](const std::string& url, const std::string& tunnel, const std::string& kind,
                 const std::string& detail) { return postWebhook(url, tunnel, kind, detail); };
  c.startTask = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
  return c;
}

void Emit(const std::string& tunnel, const std::string& kind, const std::string& detail) {
  Emit(tunnel, kind, detail, defaultChannels());
}

void Emit(const std::string& tunnel, const std::string& kind, const std::string& detail, const Channels& channels) {
  const config::Settings s = config::LoadSettings();
  if (!s.Notify && s.NotifyWebhook.empty()) return;
  if (s.Notify) {
    std::string title = kBrand + label(kind);
    std::string text = detail.empty() ? tunnel : tunnel + ": " + detail;
    channels.startTask([desktop = channels.desktop, title = std::move(title), text = std::move(text)] {
      desktop(title, text);
    });
  }
  if (!s.NotifyWebhook.empty()) {
    channels.startTask([webhook = channels.webhook, url = s.NotifyWebhook, tunnel, kind, detail] {
      (void)webhook(url, tunnel, kind, detail);
    });
  }
}

std::string Test() { return Test(defaultChannels()); }

std::string Test(const Channels& channels) {
  const config::Settings s = config::LoadSettings();
  channels.startTask([desktop = channels.desktop] {
    desktop(std::string(kBrand) + "test", "This is a test notification");
  });
  std::string report = "desktop notification sent";
  if (s.NotifyWebhook.empty()) return report + "; no webhook configured";
  Status st = channels.webhook(s.NotifyWebhook, "Test tunnel", "reconnected", "test notification");
  if (st) return report + "; webhook delivered";
  return report + "; webhook failed: " + st.error().message();
}

}  // namespace vdft::notify
