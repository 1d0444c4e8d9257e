// The registered commands, in the order that is also the tie-break of lookups, with their
// help texts (printed exactly as stored; the first line is the summary).
#include "cli/command.hpp"
#include "cli/handlers.hpp"

namespace vdft::cli {

namespace {

constexpr const char* kLoginHelp = R"TXT(Authenticate with your Veldrift account

Sign in by approving this device in your browser. Nothing is typed into the
terminal and no password is stored; the device token does not expire.

Usage:
  vdft login            Browser device approval (recommended)
  vdft login --legacy   Email and password (deprecated))TXT";

constexpr const char* kLogoutHelp = R"TXT(Stop running tunnels, remove saved credentials, and log out

Usage:
  vdft logout)TXT";

constexpr const char* kStatusHelp = R"TXT(Show current authentication status

Usage:
  vdft status
  vdft status --json   One JSON document for scripts

JSON members: logged_in, username, email, user_id, plan, workspace, device_id,
version (signed out: logged_in and version only).)TXT";

constexpr const char* kCompletionHelp = R"TXT(Output a shell completion script

Usage:
  vdft completion bash         # eval "$(vdft completion bash)"
  vdft completion zsh          # vdft completion zsh > ~/.zfunc/_vdft
  vdft completion fish         # vdft completion fish > ~/.config/fish/completions/vdft.fish
  vdft completion powershell   # vdft completion powershell | Out-String | Invoke-Expression

Shells:
  bash, zsh, fish, powershell (alias: pwsh))TXT";

constexpr const char* kConfigHelp = R"TXT(View and change vdft preferences

Usage:
  vdft config                 Show all settings
  vdft config list            Explicit list form (alias: ls)
  vdft config get <key>       Show one setting
  vdft config set <key> <val> Change a setting

Keys:
  auto-update     on/off   Daemon self-updates without dropping tunnels
  auto-start      on/off   Start daemon on boot/login (see 'vdft service')
  boot-all        on/off   Connect all enabled tunnels on daemon start
  boot-tunnels    list     Comma-separated selectors to connect on start
  notify          on/off   Desktop notifications on tunnel events
  notify-webhook  url      Webhook that receives a JSON POST per event
  health-check    on/off   Probe local port so 'vdft ps' shows local reachability
  metrics         address  Serve metrics and readiness at HOST:PORT, or off

The metrics endpoint (GET /metrics, GET /ready) is off by default. It shows tunnel
names and traffic counters to anyone who can reach it and asks for no token: keep
it on 127.0.0.1 or localhost unless a firewall protects it. Examples:
  vdft config set metrics 127.0.0.1:9464
  vdft config set metrics [::1]:9464
  vdft config set metrics off)TXT";

constexpr const char* kConnectHelp = R"TXT(Connect tunnels and start forwarding traffic

Tunnels run in the background daemon, so they keep running after this command
returns. While attached, press Ctrl+C or type 'd' to detach; type 'stop' to stop
the attached tunnels.

Usage:
  vdft connect                 Choose tunnels interactively
  vdft connect --all           Connect every enabled tunnel
  vdft connect <id> <name>     Connect tunnels by ID prefix, name or # from 'vdft tunnels'
  vdft connect <id> -d         Connect and return without attaching

Flags:
  --all, -a                Connect every enabled tunnel
  --detach, -d             Start in the background and return
  --save, -s               Reconnect this selection when the daemon starts
  --local-host <host>      Forward to this hostname or private IP

Examples:
  vdft connect 6fc2dc65
  vdft connect "Minecraft Server" "Web API"
  vdft connect 6fc2dc65 --local-host 192.168.100.11)TXT";

constexpr const char* kDaemonHelp = R"TXT(Manage the background daemon that keeps tunnels running

Usage:
  vdft daemon            Run the daemon in the foreground
  vdft daemon run        Run the daemon in the foreground
  vdft daemon start      Alias for run
  vdft daemon status     Show the daemon's status
  vdft daemon restart    Restart the daemon and its running tunnels
  vdft daemon stop       Stop the daemon and every tunnel in it
  vdft daemon health     Succeed when the daemon responds, fail otherwise
  vdft daemon status --json
                         The status as one JSON document for scripts

JSON members: running, pid, version, cli_version, versions (same, cli_newer,
daemon_newer or unknown), started_at, uptime_seconds, sessions, heartbeat,
heartbeat_error, stopped_reason, metrics_address (where the metrics endpoint
listens; empty when it is off or could not listen). Not running: running and
cli_version only.

The daemon is normally started for you by 'vdft connect'.)TXT";

constexpr const char* kDoctorHelp = R"TXT(Diagnose common problems without changing configuration

Checks the config directory, authentication, API connectivity, background
daemon, CLI/daemon version compatibility, and local-service reachability.

Usage:
  vdft doctor)TXT";

constexpr const char* kNotifyHelp = R"TXT(Manage and test event notifications

Usage:
  vdft notify           Show notification settings
  vdft notify test      Send a test notification through configured channels

Configure with:
  vdft config set notify on|off
  vdft config set notify-webhook <url>)TXT";

constexpr const char* kPrivateHelp = R"TXT(Connect this device to a Private Network.

The connect command performs setup, sign-in and device authorization when they
are needed. The privileged service stays online after this terminal is closed.

Usage:
  vdft private connect NETWORK_ID --workspace personal|TEAM_ID [--company]
  vdft private disconnect NETWORK_ID --workspace personal|TEAM_ID
  vdft private status
  vdft private services [NETWORK_ID] [--workspace personal|TEAM_ID]

Advanced maintenance:
  vdft private install
  vdft private update
  vdft private repair
  vdft private uninstall [--purge])TXT";

constexpr const char* kRemoteHelp = R"TXT(Manage local consent for remote tunnel control

Usage:
  vdft remote status
  vdft remote enable
  vdft remote disable

Enabling is a local-only consent action. The dashboard and Public API can
inspect or disable consent, but can never enable it remotely.)TXT";

constexpr const char* kRestartHelp = R"TXT(Restart running tunnels (stop then reconnect)

Usage:
  vdft restart <id|name|#>   Restart one running tunnel
  vdft restart --all         Restart every running tunnel

Flags:
  --all, -a   Restart all running tunnels

The id may be a session id, tunnel name, or the # from 'vdft tunnels'.)TXT";

constexpr const char* kServiceHelp = R"TXT(Start the vdft daemon automatically on boot/login

Usage:
  vdft service              Show autostart status
  vdft service enable       Start now and install the autostart entry
  vdft service disable      Remove the autostart entry
  vdft service status       Show autostart status

Aliases:
  enable: install, on
  disable: uninstall, off

On enable, the daemon reconnects your saved boot tunnels — configure them with
'vdft connect --save' or 'vdft config set boot-all on'.)TXT";

constexpr const char* kPSHelp = R"TXT(List tunnels currently running in the background

On a terminal this is a live view that auto-refreshes until you press Ctrl+C.
Piped output (or --once) prints a single snapshot instead.

Usage:
  vdft ps              Live, auto-refreshing view (Ctrl+C to exit)
  vdft ps 5            Live view refreshing every 5 seconds
  vdft ps --once       Print a single snapshot and exit

Flags:
  --watch, -w [secs]   Set refresh interval (default 2s)
  --once, -1           Render once and exit (default when piped)
  --no-watch           Alias for --once

Scripts:
  vdft ps --json       The sessions as one JSON document (no colour, no live view)

JSON members: daemon_running, sessions[] with id, name, protocol, local_host,
local_port, remote_port, address, state, health, bytes_in, bytes_out,
reconnects, started_at (Unix seconds), mode, experimental.)TXT";

constexpr const char* kStopHelp = R"TXT(Stop running tunnels

Usage:
  vdft stop <id|name|#>   Stop one running tunnel
  vdft stop --all         Stop every running tunnel

Flags:
  --all, -a   Stop all running tunnels

The id may be a session id, tunnel name, or the # from 'vdft tunnels'.)TXT";

constexpr const char* kLogsHelp = R"TXT(Show logs for a running tunnel

Usage:
  vdft logs <id>             Show the most recent log lines
  vdft logs <id> -f          Keep streaming new lines (Ctrl+C to stop)
  vdft logs <id> --tail 50   Show the last 50 lines

Flags:
  --follow, -f     Stream new lines as they arrive
  --tail <lines>   Number of recent lines to show (default 100)

The id may be a session id, tunnel name, or the # from 'vdft tunnels';
it may be left out when exactly one tunnel is running.)TXT";

constexpr const char* kAttachHelp = R"TXT(Attach to a running tunnel and stream its live logs

Usage:
  vdft attach <id>   Stream live logs (Ctrl+C or 'd' detaches, 'stop' stops)

The id may be a session id, tunnel name, or the # from 'vdft tunnels';
it may be left out when exactly one tunnel is running.)TXT";

constexpr const char* kStatsHelp = R"TXT(Show account usage: bandwidth, node, and plan

On a terminal this is a live view that auto-refreshes until you press Ctrl+C.
Piped output (or --once) prints a single snapshot instead.

Usage:
  vdft stats           Live, auto-refreshing view (Ctrl+C to exit)
  vdft stats 10        Live view refreshing every 10 seconds
  vdft stats --once    Print a single snapshot and exit

Flags:
  --watch, -w [secs]   Set refresh interval (default 5s)
  --once, -1           Render once and exit (default when piped)
  --no-watch           Alias for --once)TXT";

constexpr const char* kTargetHelp = R"TXT(Manage persistent local destinations for tunnels

Targets are useful in Docker Compose, where each tunnel can reach a different
service by its DNS name. They stay local to this vdft installation.

Usage:
  vdft target                     List configured targets
  vdft target list                Explicit list form
  vdft target set <tunnel> <host> Save a hostname or private IP
  vdft target unset <tunnel>      Remove a saved target

Examples:
  vdft target set "Minecraft" minecraft
  vdft target set 2 web-api
  vdft target unset 2

An explicit --local-host overrides a saved target for that connect operation.
Reconnect a running tunnel after changing its target.)TXT";

constexpr const char* kTunnelsHelp = R"TXT(List configured tunnels, protocols, ports, nodes, and status

Usage:
  vdft tunnels
  vdft ls
  vdft tunnels --json   One JSON document for scripts

JSON members: tunnels[] with index (the # selectors accept), id, name,
subdomain, protocol, local_port, remote_port, node, status, live (live, lost,
connecting, reconnecting, remote or idle).)TXT";

constexpr const char* kDashboardHelp = R"TXT(Open the Veldrift CLI dashboard

Usage:
  vdft
  vdft dashboard
  vdft ui
  vdft cli)TXT";

constexpr const char* kUpdateHelp = R"TXT(Download, verify, and install the latest vdft release

Usage:
  vdft update)TXT";

constexpr const char* kWorkspaceHelp = R"TXT(List or select the personal or Teams workspace used by this CLI

The selection is saved on this device. Switching workspaces stops running
tunnels; start them again in the new workspace with 'vdft connect'.

Usage:
  vdft workspace                 List workspaces (* marks the selected one)
  vdft workspace use personal    Use your personal workspace
  vdft workspace use <team-id>   Use a Teams workspace)TXT";

}  // namespace

void registerCommands() {
  static const bool done = [] {
    Register({"login", {}, kLoginHelp, runLogin});
    Register({"logout", {}, kLogoutHelp, runLogout});
    Register({"status", {"whoami"}, kStatusHelp, runStatus});
    Register({"completion", {}, kCompletionHelp, runCompletion});
    Register({"config", {"cfg"}, kConfigHelp, runConfig});
    Register({"connect", {"run", "start"}, kConnectHelp, runConnect});
    Register({"daemon", {}, kDaemonHelp, runDaemon});
    Register({"doctor", {}, kDoctorHelp, runDoctor});
    Register({"notify", {}, kNotifyHelp, runNotify});
    Register({"private", {"network"}, kPrivateHelp, runPrivate});
    Register({"remote", {}, kRemoteHelp, runRemote});
    Register({"restart", {}, kRestartHelp, runRestart});
    Register({"service", {}, kServiceHelp, runService});
    Register({"ps", {"sessions", "running"}, kPSHelp, runPS});
    Register({"stop", {}, kStopHelp, runStop});
    Register({"logs", {}, kLogsHelp, runLogs});
    Register({"attach", {}, kAttachHelp, runAttach});
    Register({"stats", {"usage"}, kStatsHelp, runStats2});
    Register({"target", {}, kTargetHelp, runTarget});
    Register({"tunnels", {"ls", "list"}, kTunnelsHelp, runTunnels});
    Register({"dashboard", {"ui", "home", "cli"}, kDashboardHelp, runDashboard});
    Register({"update", {}, kUpdateHelp, runUpdate});
    Register({"workspace", {}, kWorkspaceHelp, runWorkspace});
    return true;
  }();
  (void)done;
}

}  // namespace vdft::cli
