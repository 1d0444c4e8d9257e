// The `private` command: Private Networks setup, device authorization and the requests to
// the private-network service, plus the elevated lifecycle operations.
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/authed_client.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "cli/account.hpp"
#include "cli/daemon_link.hpp"
#include "cli/handlers.hpp"
#include "cli/private_command.hpp"
#include "cli/private_output.hpp"
#include "config/credentials.hpp"
#include "config/endpoints.hpp"
#include "platform/host.hpp"
#include "private/availability.hpp"
#include "private/bundle.hpp"
#include "private/elevation.hpp"
#include "private/install.hpp"
#include "private/platform.hpp"
#include "vdft/build_settings.hpp"

namespace vdft::cli {

using namespace std::chrono_literals;
using privnet::Request;
using privnet::Response;

namespace {

// Runs the `private` subcommands along two paths. Lifecycle operations extract and check a bundle
// when they need one, elevate, and work on the installed service directly. The others first make
// sure that the running service matches this program, bootstrapping it if not, and then send it
// requests under a time limit. Connecting and authorizing also need account credentials, which may
// start a sign-in. This list is the gate for both paths: a name missing here is rejected before
// its flags are parsed.
const std::vector<std::string> kSubcommands = {"connect", "disconnect", "status",    "services", "authorize",
                                               "forget",  "test",       "interfaces", "diagnostics", "install",
                                               "update",  "repair",     "uninstall", "bootstrap"};

// Must stay a subset of kSubcommands. A name listed there but not here is sent to the service as a
// request instead of being run locally.
bool isLifecycle(const std::string& s) {
  return s == "install" || s == "update" || s == "repair" || s == "uninstall" || s == "bootstrap";
}

// The development stand-in is named once per command, whichever answer or step shows it.
void noteDevelopmentStandin() {
  static bool said = false;
  if (said) return;
  said = true;
  std::fprintf(stderr, "%s\n", std::string(privnet::kDevelopmentNotice).c_str());
}

Result<Response> callPrivate(std::chrono::milliseconds limit, Request req) {
  auto r = privnet::Call(std::chrono::steady_clock::now() + limit, privnet::serviceEndpoint(), std::move(req));
  if (r && !r->developmentNotice.empty()) noteDevelopmentStandin();
  return r;
}

// Before anything is installed, signed in or sent: a build without a service to offer says
// so and stops.
Status requireAvailable(bool allowDevelopment) {
  auto a = privnet::privateAvailability(allowDevelopment);
  if (!a.available) return fail(a.why);
  return {};
}

// Both values must match. A service with the same version but another build id counts as outdated
// and leads to a new bootstrap.
bool isCurrent(const Response& r) {
  return r.serviceVersion == Version() && r.serviceBuildId == build::kPrivateBuildId;
}

}  // namespace

// Accepts one or two dashes and both "-name=value" and "-name value" for strings. Errors, and a
// request for help, print the message with the full usage to stderr and come back as a failed
// result, so no caller goes on with half-parsed flags. A repeated flag keeps its last value.
Result<PrivateFlags> parsePrivateFlags(const std::string& sub, const Args& args) {
  PrivateFlags f;
  // Both maps point into f, so a match writes straight into the result; a new flag needs an entry
  // here and a line in the usage text.
  std::map<std::string, std::string*> strings = {
      {"workspace", &f.workspace}, {"peer", &f.peer}, {"name", &f.name}, {"controller", &f.controller}};
  std::map<std::string, bool*> bools = {
      {"company", &f.company}, {"allow-development-build", &f.allowDevelopment}, {"purge", &f.purge}};
  auto usage = [&](const std::string& msg) -> Error {
    std::string text = msg + "\nUsage of private " + sub + ":\n";
    text += "  -allow-development-build\n    \tInstall an unsigned development bundle\n";
    text += "  -company\n    \tRegister this as a company-owned device\n";
    text += "  -controller string\n    \tControlling UID/SID (installer only)\n";
    text += "  -name string\n    \tDevice name\n";
    text += "  -peer string\n    \tApproved peer node UUID\n";
    text += "  -purge\n    \tErase protected local identity on uninstall\n";
    text += "  -workspace string\n    \tWorkspace: personal or team UUID\n";
    std::fputs(text.c_str(), stderr);
    return Error(msg);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The size test lets a[1] be read below, and makes an empty argument or a lone "-" end the
    // flags as well.
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    if (a == "--") break;
    // "--peer=x" and "-peer=x" both leave "peer=x", which is split at the first "=", so a value
    // may itself contain "=". "---peer" and "-=x" are rejected as bad syntax.
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail(usage("bad flag syntax: " + a));
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") return fail(usage("flag: help requested"));
    if (auto it = bools.find(name); it != bools.end()) {
      // A boolean never takes the next argument, so turning one off needs the attached form, as in
      // "-purge=false".
      if (!hasValue || value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" ||
          value == "True") {
        *it->second = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                 value == "False") {
        *it->second = false;
      } else {
        return fail(usage(fmt::format("invalid boolean value {} for -{}: parse error", goQuote(value), name)));
      }
      continue;
    }
    auto it = strings.find(name);
    if (it == strings.end()) return fail(usage("flag provided but not defined: -" + name));
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(usage("flag needs an argument: -" + name));
      // The next argument is taken whatever it looks like: "-name -company" sets the name to
      // "-company" and leaves company unset.
      value = args[++i];
    }
    *it->second = value;
  }
  return f;
}

// Looks for the service's own error inside err and tests its code. Callers treat these two codes
// as a finished setup that waits for someone's approval, not as a failure; errors without a
// ResponseError, such as a failed connection, give false.
bool pendingPrivateApproval(const Error& err) {
  const privnet::ResponseError* re = err.find<privnet::ResponseError>();
  return re != nullptr && (re->code == "approval_required" || re->code == "membership_pending");
}

// Uses the stored credentials, or runs the device login when they can't be loaded or hold no
// token. The daemon is told to reload after such a sign-in. A failed refresh fails the whole call,
// so the old token is not used as a fallback.
Result<config::Credentials> privateCredentials() {
  auto creds = config::Load();
  if (!creds || creds->Token.empty()) {
    std::printf("Sign in is required once to authorize this device.\n");
    std::fflush(stdout);
    auto signedIn = performDeviceLogin();
    if (!signedIn) return fail(signedIn.error());
    pokeDaemonReload();
    creds = *signedIn;
  }
  // Without a refresh token the access token is returned as it is. Otherwise both tokens are
  // copied back, because the refresh happens inside the client and leaves this copy unchanged.
  if (!creds->RefreshToken.empty()) {
    auto client = api::AuthedClient(*creds);
    if (auto e = client->InitError()) return fail(*e);
    if (auto s = client->Refresh(); !s) return fail(Error::wrap("refresh device authorization", s.error()));
    creds->Token = client->Token();
    creds->RefreshToken = client->RefreshToken();
  }
  return *creds;
}

Status runPrivateLifecycle(const std::string& op, std::string controller, bool allowDevelopment, bool purge,
                           bool announce) {
  std::string bundleDir;
  std::function<void()> cleanup = [] {};
  struct Cleanup {
    std::function<void()>& fn;
    ~Cleanup() { fn(); }
  } atExit{cleanup};
  if (op == "install" || op == "update" || op == "bootstrap" || op == "repair") {
    auto extracted = privnet::Extract();
    if (!extracted) return fail(extracted.error());
    cleanup = extracted->cleanup;
    bundleDir = extracted->dir;
    // A development bundle is installed only on the user's explicit request, never because
    // the bundle itself says it is one.
    if (extracted->development) {
      if (!allowDevelopment) return fail(privnet::privateAvailability(privnet::BundleKind::development, false).why);
      noteDevelopmentStandin();
    }
    if (auto v = privnet::verifiedBundle(bundleDir, allowDevelopment); !v) {
      return fail(Error::wrap("private bundle validation failed", v.error()));
    }
  }
  if (controller.empty()) {
    auto id = privnet::controllerIdentity();
    if (!id) return fail(id.error());
    controller = *id;
  }
  auto elevated = privnet::EnsureElevated(op, controller, allowDevelopment, purge);
  if (!elevated) return fail(elevated.error());
  if (elevated->handled) return {};
  auto manager = privnet::platformServiceManager(privnet::DefaultDir(), privnet::serviceEndpoint());
  privnet::InstallEnv env = privnet::platformInstallEnv(*manager);
  Status result;
  if (op == "install") {
    result = privnet::Install(env, bundleDir, controller, config::APIBase(), config::APISecondary(), allowDevelopment);
  } else if (op == "bootstrap") {
    result = privnet::Bootstrap(env, bundleDir, controller, config::APIBase(), config::APISecondary(), allowDevelopment);
  } else if (op == "update") {
    result = privnet::Update(env, bundleDir, allowDevelopment);
  } else if (op == "uninstall") {
    result = privnet::Uninstall(env, purge);
  } else if (op == "repair") {
    result = privnet::RecoverInstalledIdentity(env);
    if (result) {
      result = privnet::Bootstrap(env, bundleDir, controller, config::APIBase(), config::APISecondary(),
                                  allowDevelopment);
    }
    if (result) result = privnet::Repair(env);
  }
  if (!result) return result;
  if (announce && op != "bootstrap") {
    std::printf("Private Networks service: %s completed.\n", op.c_str());
    std::fflush(stdout);
  }
  return {};
}

// Returns at once when the service answers as the current release. Otherwise it bootstraps and
// polls the status until the expected version and build answer, since a finished bootstrap doesn't
// prove that the service is ready. Callers can send their request right after a success.
Status ensurePrivateService(bool allowDevelopment, const PrivateTiming& timing) {
  auto first = callPrivate(timing.firstStatus, Request{.operation = "status"});
  // No answer and an outdated answer both lead to the bootstrap; the difference only selects the
  // message.
  if (first && isCurrent(*first)) return {};
  std::printf("%s\n", first ? "Updating the Private Networks background service (one-time administrator approval may appear)…"
                            : "Setting up Private Networks (one-time administrator approval may appear)…");
  std::fflush(stdout);
  if (auto s = runPrivateLifecycle("bootstrap", "", allowDevelopment, false, false); !s) {
    return fail(Error::wrap("set up Private Networks", s.error()));
  }
  // Reported as it stands only if readyAttempts is zero or less. Otherwise each failed attempt
  // replaces it, so the final error describes the latest one.
  Error last("the service answered but is not the expected release");
  for (int i = 0; i < timing.readyAttempts; ++i) {
    auto r = callPrivate(timing.readyStatus, Request{.operation = "status"});
    if (r && isCurrent(*r)) return {};
    if (!r) last = r.error();
    else last = errorf("service version {} build {} is not the expected release", goQuote(r->serviceVersion),
                       goQuote(r->serviceBuildId));
    // The pause also follows the last attempt, so the time limits for giving up add up to
    // readyAttempts times the sum of readyStatus and readyPause.
    std::this_thread::sleep_for(timing.readyPause);
  }
  return fail(Error::wrap("Private Networks service did not become ready", last));
}

std::optional<std::string> privateUnavailable() {
  auto a = privnet::privateAvailability(false);
  if (a.available) return std::nullopt;
  return a.why;
}

Status refreshInstalledPrivateService() {
  if (privateUnavailable()) return {};  // nothing this build could bring up to date
  PrivateTiming timing;
  auto r = callPrivate(timing.firstStatus, Request{.operation = "status"});
  if (r && !isCurrent(*r)) return ensurePrivateService(false, timing);
  return {};
}

namespace {

Status runConnect(const std::string& network, const PrivateFlags& f, const PrivateTiming& timing) {
  if (network.empty() || f.workspace.empty()) return fail("network UUID and --workspace are required");
  if (auto s = requireAvailable(f.allowDevelopment); !s) return s;
  if (auto s = ensurePrivateService(f.allowDevelopment, timing); !s) return s;
  auto creds = privateCredentials();
  if (!creds) return fail(creds.error());
  Request reg{.operation = "register",
              .workspace = f.workspace,
              .userToken = creds->Token,
              .name = f.name.empty() ? platform::hostName() : f.name,
              .company = f.company};
  if (auto r = callPrivate(timing.request, reg); !r) {
    if (pendingPrivateApproval(r.error())) {
      std::printf("Private Network setup complete. This device will connect automatically after approval.\n");
      return {};
    }
    return fail(Error::wrap("authorize this device", r.error()));
  }
  auto r = callPrivate(timing.request, Request{.operation = "connect", .workspace = f.workspace, .network = network});
  if (!r) {
    if (pendingPrivateApproval(r.error())) {
      std::printf("Private Network saved. It will connect automatically after approval.\n");
      return {};
    }
    return fail(Error::wrap("connect Private Network", r.error()));
  }
  std::printf("Private Network connected. It will remain online in the background.\n");
  return {};
}

}  // namespace

Status runPrivateWith(const Args& args, const PrivateTiming& timing) {
  if (args.empty()) return fail("choose connect, disconnect, status or services");
  const std::string& sub = args[0];
  if (sub == "help" || sub == "-h" || sub == "--help") {
    std::fputs(privateHelpText().c_str(), stdout);
    return {};
  }
  if (std::find(kSubcommands.begin(), kSubcommands.end(), sub) == kSubcommands.end()) {
    return fail(fmt::format("unknown private command {}; choose connect, disconnect, status, services or help",
                            goQuote(sub)));
  }
  std::string network;
  Args rest(args.begin() + 1, args.end());
  if (!rest.empty() && !rest[0].empty() && rest[0][0] != '-') {
    network = rest[0];
    rest.erase(rest.begin());
  }
  auto flags = parsePrivateFlags(sub, rest);
  if (!flags) return fail(flags.error());
  const PrivateFlags& f = *flags;
  if (isLifecycle(sub)) {
    if (auto s = requireAvailable(f.allowDevelopment); !s) return s;
    return runPrivateLifecycle(sub, f.controller, f.allowDevelopment, f.purge, true);
  }
  if (sub == "connect") return runConnect(network, f, timing);

  Request req{.operation = sub, .workspace = f.workspace, .network = network, .peer = f.peer, .name = f.name,
              .company = f.company};
  if (sub == "authorize") {
    if (auto s = requireAvailable(f.allowDevelopment); !s) return s;  // before any sign-in
    auto creds = privateCredentials();
    if (!creds) return fail(creds.error());
    req.operation = "register";
    req.userToken = creds->Token;
    if (req.name.empty()) req.name = platform::hostName();
  }
  if (sub == "disconnect" && (network.empty() || f.workspace.empty())) {
    return fail("network UUID and --workspace are required");
  }
  if (sub == "authorize" && f.workspace.empty()) return fail("--workspace is required");
  if (sub == "forget" && f.workspace.empty()) {
    return fail("--workspace is required; forget clears local identity, not the remote device quota");
  }
  if (sub == "test" && (network.empty() || f.peer.empty())) return fail("network UUID and --peer are required");
  if (auto s = requireAvailable(f.allowDevelopment); !s) return s;
  if (auto s = ensurePrivateService(f.allowDevelopment, timing); !s) return s;
  auto r = callPrivate(timing.request, req);
  if (!r) return fail(Error::wrap("Private Networks", r.error()));
  if (sub == "status") {
    printPrivateStatus(*r);
  } else if (sub == "services") {
    printPrivateServices(r->services);
  } else {
    std::fputs(privateResponseText(*r).c_str(), stdout);
  }
  return {};
}

Status runPrivate(const Args& args) { return runPrivateWith(args, PrivateTiming{}); }

}  // namespace vdft::cli
