// Sign-in: the device-approval flow, the legacy password flow, secret input, the browser
// hand-off and the shared authenticated client.
#include "cli/account.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "api/authed_client.hpp"
#include "base/strings.hpp"
#include "cli/command.hpp"
#include "cli/style.hpp"
#include "cli/terminal_text.hpp"
#include "config/endpoints.hpp"
#include "config/identity.hpp"
#include "platform/system_program.hpp"
#include "platform/terminal.hpp"

namespace vdft::cli {

namespace {

std::mutex gTimingMu;
LoginTiming gTiming;

}  // namespace

void setLoginTiming(LoginTiming t) {
  std::lock_guard lock(gTimingMu);
  gTiming = t;
}

LoginTiming loginTiming() {
  std::lock_guard lock(gTimingMu);
  return gTiming;
}

Result<std::shared_ptr<api::Client>> getClient() {
  auto creds = config::Load();
  if (!creds) return fail("not logged in - run 'vdft login' first");
  auto client = api::AuthedClient(*creds);
  explainWorkspaceCatalogError(*client);
  return client;
}

bool isWorkspaceCatalogError(const Error& e) {
  const std::string& m = e.message();
  return m.rfind("current workspace ", 0) == 0 && m.find(" is missing from the workspace catalog") != std::string::npos;
}

void explainWorkspaceCatalogError(api::Client& client) {
  auto e = client.InitError();
  if (!e || !isWorkspaceCatalogError(*e)) return;
  // Logging in again cannot help (the service answers the same); choosing a workspace can.
  client.SetInitError(Error::withCause(
      e->message() + " - choose a workspace with 'vdft workspace use <personal|team-id>' (list them with 'vdft workspace')",
      *e));
}

config::Credentials credentialsFrom(const api::AuthResponse& a, const std::string& deviceID) {
  config::Credentials c;
  c.Token = a.Token;
  c.RefreshToken = a.RefreshToken;
  c.UserID = a.UserID;
  c.Username = a.Username;
  c.Email = a.Email;
  c.PlanName = a.PlanName;
  c.DeviceID = deviceID;
  return c;
}

std::chrono::seconds initialPollDelay(std::int64_t interval) {
  LoginTiming t = loginTiming();
  if (interval < t.minInterval.count()) return t.fallbackInterval;
  return std::chrono::seconds(std::min(interval, static_cast<std::int64_t>(t.maxInterval.count())));
}

bool openBrowser(const std::string& url) {
  // Only web links: the URL comes from the network, and a file: or custom-scheme link
  // handed to the system's opener could start a local program.
  std::string lower = toLower(url);
  if (!startsWith(lower, "http://") && !startsWith(lower, "https://")) return false;
  for (char ch : url)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return false;
  return platform::spawnDetached(platform::urlOpenerCommand(url));
}

Result<config::Credentials> performDeviceLogin() {
  const LoginTiming t = loginTiming();
  std::string deviceID = config::GetOrCreateDeviceID();
  auto client = api::Client::New(config::APIBase(), config::APISecondary(), "");
  auto code = client->RequestDeviceCode(deviceID, config::DeviceName(), config::PlatformInfo(), Version());
  if (!code) return fail(Error::wrap("could not start device login", code.error()));

  out() << "\n";
  printCentered(titleStyle.Render("Sign in to Veldrift"));
  out() << "\n";
  printCentered(dimStyle.Render("1. Open this URL in your browser:"));
  printCentered(accentStyle.Render("   " + terminalText(code->VerificationURI)));
  out() << "\n";
  printCentered(dimStyle.Render("2. Enter this code:"));
  printCentered(titleStyle.Render("   " + terminalText(code->UserCode)));
  out() << "\n";
  if (openBrowser(code->VerificationURIComplete))
    printCentered(dimStyle.Render("(tried to open your browser — if nothing happened, use the link above)"));
  out() << "\n";
  printCentered(dimStyle.Render("Waiting for approval… press Ctrl+C to cancel"));
  out().flush();

  // Every count below is within its bound (at most a day), so these products cannot overflow.
  auto secs = [&](std::int64_t n) { return t.second * n; };
  const std::int64_t expiry =
      code->ExpiresIn > 0 ? std::min<std::int64_t>(code->ExpiresIn, t.maxExpiry.count()) : t.defaultExpiry.count();
  auto deadline = std::chrono::steady_clock::now() + secs(expiry);
  std::int64_t delay = initialPollDelay(code->Interval).count();
  while (true) {
    if (std::chrono::steady_clock::now() > deadline) return fail("code expired — run 'vdft login' again");
    if (t.sleep) t.sleep(secs(delay));
    else std::this_thread::sleep_for(secs(delay));
    auto r = client->PollDeviceToken(code->DeviceCode);
    if (r) {
      config::Credentials c = credentialsFrom(*r, deviceID);
      if (auto st = config::Save(c); !st) return fail(Error::wrap("failed to save credentials", st.error()));
      out() << "\n";
      printCentered(okStyle.Render("✓ Approved"));
      return c;
    }
    const Error& e = r.error();
    if (e.is(api::kErrAuthorizationPending)) continue;
    if (e.is(api::kErrSlowDown)) {
      delay = std::min<std::int64_t>(delay + t.slowDownStep.count(), t.maxInterval.count());
      continue;
    }
    if (e.is(api::kErrAccessDenied)) return fail("request was denied in the browser");
    if (e.is(api::kErrExpiredToken)) return fail("code expired — run 'vdft login' again");
    return fail(e);
  }
}

void printLegacyWarning() {
  out() << "\n";
  printCentered(warnStyle.Render("⚠  Legacy login (email + password) is INSECURE and deprecated."));
  printCentered(dimStyle.Render("Prefer ") + accentStyle.Render("vdft login") +
                dimStyle.Render(" — browser approval, no password stored, non-expiring token."));
  out() << "\n";
}

std::string readSecret(const LineReader& input, std::string_view prompt) {
  out() << prompt;
  out().flush();
  if (auto line = platform::readLineNoEcho()) return trim(*line);
  std::string line;
  input(line);
  return trim(line);
}

Result<config::Credentials> performLogin(const LineReader& input) {
  std::ostream& o = out();
  o << "Email: ";
  o.flush();
  std::string email;
  input(email);
  email = trim(email);
  if (email.empty()) return fail("email is required");
  std::string password = readSecret(input, "Password: ");
  if (password.empty()) return fail("password is required");

  o << "Authenticating... ";
  o.flush();
  std::string deviceID = config::GetOrCreateDeviceID();
  auto client = api::Client::New(config::APIBase(), config::APISecondary(), "");
  api::AuthRequest req{email, password, deviceID, config::DeviceName(), config::PlatformInfo(), Version(), false};
  auto r = client->Auth(req);
  if (!r) {
    const api::APIError* ae = api::asAPIError(r.error());
    if (ae != nullptr && ae->ErrorCode == "device_switch_confirmation_required") {
      o << "needs confirmation\n";
      if (ae->ActiveDevice) {
        const auto& d = *ae->ActiveDevice;
        o << "FREE allows one active device. Current active device: "
          << (d.DeviceName.empty() ? "Unknown device" : terminalText(d.DeviceName));
        if (!d.Platform.empty()) o << " (" << terminalText(d.Platform) << ")";
        o << ".\n";
      } else {
        o << "FREE allows one active device and another device is already active.\n";
      }
      o << "Make this device active and disconnect the previous one? [y/N]: ";
      o.flush();
      std::string answer;
      input(answer);
      answer = toLower(trim(answer));
      if (answer != "y" && answer != "yes") return fail("login cancelled");
      o << "Confirming device switch... ";
      o.flush();
      req.ConfirmDeviceSwitch = true;
      r = client->Auth(req);
    }
  }
  if (!r) {
    o << "✗\n";
    return fail(Error::wrap("authentication failed", r.error()));
  }
  config::Credentials c = credentialsFrom(*r, deviceID);
  if (auto st = config::Save(c); !st) return fail(Error::wrap("failed to save credentials", st.error()));
  o << "✓\n";
  return c;
}

}  // namespace vdft::cli
