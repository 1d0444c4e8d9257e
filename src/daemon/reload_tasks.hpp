// Threads the manager starts for work that must not run in its caller (the heartbeat's
// stops and configuration reloads run beside the heartbeat loop, never in it). The manager
// waits for all of them before it goes away, so none outlives what it touches.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <atomic>
#include <thread>

namespace vdft::daemon {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a thread of its own; threads that have ended are reaped here.
  void spawn(std::function<void()> fn);
  // Joins every task, including tasks spawned by tasks while waiting.
  void wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace vdft::daemon
