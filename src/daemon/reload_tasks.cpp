#include "daemon/reload_tasks.hpp"

#include <atomic>

#include "base/task_failure.hpp"

namespace vdft::daemon {

void TaskGroup::spawn(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished->load()) {
        ended.splice(ended.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    // A reload that throws is logged and ends like one that failed; the next epoch change
    // tries again, and the daemon (every other tunnel) goes on.
    tasks_.push_back(Task{std::thread([fn = std::move(fn), finished] {
                            runLoggingEscapes("configuration reload", fn);
                            finished->store(true);
                          }),
                          finished});
  }
  for (auto& t : ended) t.thread.join();
}

void TaskGroup::wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();  // a task waiting for its own group; it ends by itself
      } else {
        t.thread.join();
      }
    }
  }
}

}  // namespace vdft::daemon
