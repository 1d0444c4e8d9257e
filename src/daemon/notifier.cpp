#include "daemon/notifier.hpp"

#include "notify/notify.hpp"

namespace vdft::daemon {

namespace {
class UserNotifier final : public Notifier {
 public:
  void emit(const std::string& label, const std::string& kind, const std::string& detail) override {
    notify::Emit(label, kind, detail);
  }
};
}  // namespace

std::shared_ptr<Notifier> userNotifier() { return std::make_shared<UserNotifier>(); }

}  // namespace vdft::daemon
