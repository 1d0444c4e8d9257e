// The daemon's notification channel: tunnel events go to the user's desktop and webhook
// (src/notify) according to the settings at the moment of the event.
#pragma once

#include <memory>

#include "daemon/runner.hpp"

namespace vdft::daemon {

// The Notifier that runners and the heartbeat use in a real daemon.
std::shared_ptr<Notifier> userNotifier();

}  // namespace vdft::daemon
