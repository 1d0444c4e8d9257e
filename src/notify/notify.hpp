// Tunnel event notifications: a desktop balloon and a JSON webhook, each switched by a
// setting. Delivery always happens on a task of its own, so raising an event never delays
// a runner or the heartbeat.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vdft::notify {

struct Timing {
  std::chrono::milliseconds webhookTimeout{10000};  // whole request, redirects included
  std::chrono::milliseconds balloonShow{5000};      // how long the balloon is asked to show
  std::chrono::seconds balloonLinger{6};            // the balloon script waits this long
};

// The kind's label: "down" -> "tunnel down"; unknown kinds are their own label.
std::string label(std::string_view kind);
// "Veldrift — <label>: <tunnel>" plus " (<detail>)" when there is a detail.
std::string summary(std::string_view tunnel, std::string_view kind, std::string_view detail);
// The webhook's JSON message, members in sorted key order.
std::string webhookBody(std::string_view tunnel, std::string_view kind, std::string_view detail);

// Drops every character that could end a single-quoted PowerShell string: the apostrophe
// and the typographic single quotes U+2018..U+201B.
std::string psSafe(std::string_view text);
// The one-line PowerShell script that shows one balloon (title and text made safe here).
std::string balloonScript(std::string_view title, std::string_view text, const Timing& timing = {});
// The command line that shows one desktop notification on this platform.
std::vector<std::string> desktopCommand(std::string_view title, std::string_view text, const Timing& timing = {});

// Shows one desktop notification and waits for the helper: an error when the helper could
// not be started or did not succeed. Events ignore it; the test reports it.
Status Desktop(const std::string& title, const std::string& text);
// Sends one webhook message; a transport error or "HTTP %d" for a status of 300 or more.
Status postWebhook(const std::string& url, const std::string& tunnel, const std::string& kind,
                   const std::string& detail, const Timing& timing = {});

// The channels and the way a delivery is started; the default is the real thing. Tests
// replace parts to observe deliveries without showing balloons or starting threads.
struct Channels {
  std::function<Status(const std::string& title, const std::string& text)> desktop;
  std::function<Status(const std::string& url, const std::string& tunnel, const std::string& kind,
                       const std::string& detail)>
      webhook;
  std::function<void(std::function<void()>)> startTask;  // runs a delivery on its own task
  std::function<bool()> hasDesktop;  // whether a balloon can be shown here; unset: yes
};
Channels defaultChannels();

// Raises one event: returns at once; deliveries run in the background and their failures
// are dropped.
void Emit(const std::string& tunnel, const std::string& kind, const std::string& detail);
void Emit(const std::string& tunnel, const std::string& kind, const std::string& detail, const Channels& channels);

// What a test found: the one-line report, and whether every channel it tried worked.
struct TestResult {
  std::string report;
  bool ok = true;
};
// Sends a test through both channels and waits for both to finish, so that the report says
// what really happened. The balloon is shown whatever `notify` says where there is a desktop
// to show it on; with `notify` off its failure, or a session without a desktop, reads
// "desktop notifications are off" and fails nothing: only channels that are on count.
TestResult Test();
TestResult Test(const Channels& channels);

}  // namespace vdft::notify
