#include "notify/notify.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/task_failure.hpp"
#include "config/settings.hpp"
#include "platform/desktop.hpp"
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

Status Desktop(const std::string& title, const std::string& text) {
  std::vector<std::string> argv = desktopCommand(title, text);
  auto r = platform::runProcess(argv);
  if (!r) return fail(Error::wrap(argv[0], r.error()));
  if (r->exitCode != 0) {
    std::string why = r->signal != 0 ? "killed by signal " + std::to_string(r->signal)
                                     : "exit status " + std::to_string(r->exitCode);
    std::string said = trim(r->output);
    return fail(Error(argv[0] + ": " + why + (said.empty() ? "" : ": " + said)));
  }
  return {};
}

Channels defaultChannels() {
  Channels c;
  c.desktop = [](const std::string& title, const std::string& text) { return Desktop(title, text); };
  c.webhook = [](const std::string& url, const std::string& tunnel, const std::string& kind,
                 const std::string& detail) { return postWebhook(url, tunnel, kind, detail); };
  // A notification is best effort: one that throws is logged and dropped.
  c.startTask = [](std::function<void()> fn) {
    std::thread([fn = std::move(fn)] { runLoggingEscapes("notification", fn); }).detach();
  };
  c.hasDesktop = [] { return platform::hasDesktop(); };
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
      (void)desktop(title, text);  // an event's balloon that fails is not worth reporting
    });
  }
  if (!s.NotifyWebhook.empty()) {
    channels.startTask([webhook = channels.webhook, url = s.NotifyWebhook, tunnel, kind, detail] {
      (void)webhook(url, tunnel, kind, detail);
    });
  }
}

TestResult Test() { return Test(defaultChannels()); }

TestResult Test(const Channels& channels) {
  const config::Settings s = config::LoadSettings();
  // With desktop notifications off, a session without a desktop (a headless server) has no
  // balloon to show and nothing to test there.
  const bool tryDesktop = s.Notify || !channels.hasDesktop || channels.hasDesktop();
  // The balloon runs on its own task while the webhook is posted, and the test waits for it:
  // a helper left running on a detached thread would die with the command, unreported.
  std::mutex mu;
  std::condition_variable cv;
  bool shown = !tryDesktop;
  Status desktop;
  if (tryDesktop) {
    channels.startTask([&, show = channels.desktop] {
      Status st = show(std::string(kBrand) + "test", "This is a test notification");
      std::lock_guard lock(mu);
      desktop = std::move(st);
      shown = true;
      cv.notify_all();
    });
  }
  Status webhook;
  if (!s.NotifyWebhook.empty()) {
    webhook = channels.webhook(s.NotifyWebhook, "Test tunnel", "reconnected", "test notification");
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return shown; });
  }

  TestResult r;
  if (!tryDesktop) {
    r.report = "desktop notifications are off";
  } else if (desktop) {
    r.report = "desktop notification sent";
    // Sent because this is a test; tunnel events will not show one.
    if (!s.Notify) r.report += " (desktop notifications are off for tunnel events)";
  } else if (s.Notify) {
    r.report = "desktop notification failed: " + desktop.error().message();
    r.ok = false;
  } else {
    // A channel that is off fails nothing; what went wrong is still worth knowing.
    r.report = "desktop notifications are off (test balloon failed: " + desktop.error().message() + ")";
  }
  if (s.NotifyWebhook.empty()) {
    r.report += "; no webhook configured";
    return r;
  }
  if (webhook) {
    r.report += "; webhook delivered";
  } else {
    r.report += "; webhook failed: " + webhook.error().message();
    r.ok = false;
  }
  return r;
}

}  // namespace vdft::notify
