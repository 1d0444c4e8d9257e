// Sign-in helpers shared by the front-end commands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/client.hpp"
#include "base/error.hpp"
#include "cli/layout.hpp"
#include "config/credentials.hpp"

namespace vdft::cli {

// Device-login polling; tests shrink the second.
struct LoginTiming {
  std::chrono::milliseconds second{1000};
  std::chrono::seconds minInterval{2};       // intervals below this become `fallbackInterval`
  std::chrono::seconds fallbackInterval{5};
  std::chrono::seconds slowDownStep{2};
  std::chrono::seconds defaultExpiry{600};
  // The service's numbers are taken up to these bounds, so that no answer can make the
  // waits overflow (a negative sleep would poll without pause) or last for ever.
  std::chrono::seconds maxInterval{60};
  std::chrono::seconds maxExpiry{86400};
  // How the loop waits between polls; unset = sleep. Tests record the delays instead.
  std::function<void(std::chrono::milliseconds)> sleep;
};
void setLoginTiming(LoginTiming t);  // tests
LoginTiming loginTiming();

// An authenticated client from the saved credentials.
Result<std::shared_ptr<api::Client>> getClient();
// Whether `e` is the service naming a current workspace that its own catalogue lacks.
bool isWorkspaceCatalogError(const Error& e);
// A client whose requests fail that way learns how the user fixes it ('vdft workspace use').
void explainWorkspaceCatalogError(api::Client& client);

Result<config::Credentials> performDeviceLogin();
Result<config::Credentials> performLogin(const LineReader& input);
// Hidden input on a terminal; one plain line from `input` otherwise. Trimmed.
std::string readSecret(const LineReader& input, std::string_view prompt);
void printLegacyWarning();
// Launches the system's handler for an http(s) URL without a shell; false when it could
// not be started or the URL is not http(s).
bool openBrowser(const std::string& url);
// Credentials from a successful sign-in answer.
config::Credentials credentialsFrom(const api::AuthResponse& a, const std::string& deviceID);

// The device-code poll delays: the first delay from the service's interval, then +2 s per
// slow_down answer (pure, for tests).
std::chrono::seconds initialPollDelay(std::int64_t interval);

}  // namespace vdft::cli
