// The command handlers named in the command table; each lives in src/cli/cmd_<name>.cpp.
#pragma once

#include "cli/command.hpp"

namespace vdft::cli {

Status runLogin(const Args& args);
Status runLogout(const Args& args);
Status runStatus(const Args& args);
Status runCompletion(const Args& args);
Status runConfig(const Args& args);
Status runConnect(const Args& args);
Status runDaemon(const Args& args);
Status runDoctor(const Args& args);
Status runNotify(const Args& args);
Status runPrivate(const Args& args);
Status runRemote(const Args& args);
Status runRestart(const Args& args);
Status runService(const Args& args);
Status runPS(const Args& args);
Status runStop(const Args& args);
Status runLogs(const Args& args);
Status runAttach(const Args& args);
Status runStats2(const Args& args);
Status runTarget(const Args& args);
Status runTunnels(const Args& args);
Status runDashboard(const Args& args);
Status runUpdate(const Args& args);
Status runWorkspace(const Args& args);

}  // namespace vdft::cli
