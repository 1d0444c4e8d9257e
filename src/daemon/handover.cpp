#include "daemon/handover.hpp"

#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "daemon/manager.hpp"
#include "platform/file_lock.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"

namespace vdft::daemon {

namespace {

// The key recorded in one of the two files, "" when it is missing or unreadable.
std::string keyIn(const std::string& path) {
  auto text = readFile(path);
  if (!text) return "";
  auto j = parseJson(*text);
  std::string key;
  if (!j || !j->is_object() || !readMember(*j, "key", key)) return "";
  return key;
}

}  // namespace

std::string daemonLockPath(const std::string& dir) { return joinPath(dir, "daemon.lock"); }
bool daemonLockHeld(const std::string& dir) {
  if (!fileExists(daemonLockPath(dir))) return false;
  auto lock = platform::FileLock::tryLock(daemonLockPath(dir));
  return lock && !*lock;
}

std::string handoverReportPath(const std::string& dir) { return joinPath(dir, "handover.json"); }
std::string handoverCancelPath(const std::string& dir) { return joinPath(dir, "handover_cancelled.json"); }
std::string handoverCommitPath(const std::string& dir) { return joinPath(dir, "handover_committed.json"); }

std::optional<int> handoverCommittedBy(const std::string& dir, const std::string& key) {
  if (key.empty()) return std::nullopt;
  auto text = readFile(handoverCommitPath(dir));
  if (!text) return std::nullopt;
  auto j = parseJson(*text);
  std::string k;
  int pid = 0;
  if (!j || !j->is_object() || !readMember(*j, "key", k) || !readMember(*j, "pid", pid) || k != key || pid <= 0)
    return std::nullopt;
  return pid;
}

std::string newHandoverKey() {
  unsigned char bytes[16];
  platform::secureRandom(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

Status reportHandoverReady(const std::string& dir, const std::string& key, int pid, std::size_t resumeEntries) {
  if (auto st = mkdirAll(dir, 0700); !st) return st;
  OrderedJson j{{"key", key}, {"pid", pid}, {"resume_entries", resumeEntries}};
  return writeFileAtomic(handoverReportPath(dir), jsonIndent(j) + "\n", 0600);
}

bool handoverCalledOff(const std::string& dir, const std::string& key) {
  return !key.empty() && keyIn(handoverCancelPath(dir)) == key;
}

bool handoverStillReported(const std::string& dir, const std::string& key) {
  return !key.empty() && keyIn(handoverReportPath(dir)) == key;
}

void clearHandoverFiles(const std::string& dir) {
  (void)removeFile(handoverReportPath(dir));
  (void)removeFile(handoverCancelPath(dir));
  (void)removeFile(handoverCommitPath(dir));
}

void callOffHandover(const std::string& dir, const std::string& key) {
  (void)mkdirAll(dir, 0700);
  (void)writeFileAtomic(handoverCancelPath(dir), jsonIndent(OrderedJson{{"key", key}}) + "\n", 0600);
}

bool awaitProcessEnd(int pid, std::chrono::milliseconds within, std::chrono::milliseconds poll) {
  if (pid <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!platform::processExited(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

Status awaitHandoverReport(const std::string& dir, const std::string& key, int pid, Signal& stop,
                           const HandoverTiming& timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.reportWait;
  for (;;) {
    if (keyIn(handoverReportPath(dir)) == key) return {};
    // Looked at after the report, so a successor that reported and then ended still counts
    // as reported: what it does next is no longer this daemon's to prevent.
    if (pid > 0 && platform::processExited(pid)) {
      if (keyIn(handoverReportPath(dir)) == key) return {};
      return fail(Error("the replacement daemon ended before it reported that it started", "no_report"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(Error(fmt::format("the replacement daemon did not report that it started within {}",
                                    goDuration(timing.reportWait)),
                        "no_report"));
    }
    if (stop.waitFor(timing.poll)) return fail(Error("the daemon is stopping", "stopping"));
  }
}

Status handOver(Manager& m, const std::string& dir, const HandoverSpawn& spawn, const HandoverTiming& timing) {
  const Error stopping("the daemon is stopping", "stopping");
  if (m.stopping()) return fail(stopping);
  const std::string key = newHandoverKey();
  clearHandoverFiles(dir);
  auto pid = spawn(key);
  if (!pid) return fail(Error::withCause(pid.error().message(), pid.error(), "spawn"));
  if (auto st = awaitHandoverReport(dir, key, *pid, m.stopUpdate(), timing); !st) {
    callOffHandover(dir, key);
    return fail(st.error());
  }
  // Looked at once more as the commit is made: this daemon may have been held up (frozen)
  // since the report, and a successor that gave up meanwhile takes nothing over.
  if (*pid > 0 && platform::processExited(*pid)) {
    callOffHandover(dir, key);
    return fail(Error("the replacement daemon ended after it reported that it started", "no_report"));
  }
  if (!m.handover().commit(dir, key, *pid)) {
    callOffHandover(dir, key);
    return fail(stopping);
  }
  return {};
}

Error handoverBusy() { return Error("another hand-over of this daemon is under way", "handover_busy"); }

bool HandoverGate::claim() {
  std::lock_guard lock(mu_);
  if (claimed_ || committed_ || stopAsked_ || settled_) return false;
  claimed_ = true;
  return true;
}

void HandoverGate::release() {
  std::lock_guard lock(mu_);
  claimed_ = false;
}

bool HandoverGate::stopAsked() {
  std::lock_guard lock(mu_);
  if (stands_) return false;
  stopAsked_ = true;
  return true;
}

bool HandoverGate::handedOver() const {
  std::lock_guard lock(mu_);
  return stands_;
}

bool HandoverGate::stopping() const {
  std::lock_guard lock(mu_);
  return stopAsked_;
}

bool HandoverGate::commit(const std::string& dir, const std::string& key, int successor) {
  std::lock_guard lock(mu_);
  if (stopAsked_ || settled_) return false;
  committed_ = true;
  successor_ = successor;
  dir_ = dir;
  key_ = key;
  // Tells the successor whom it waits for: from now on it waits as long as this process
  // lives, however long the shutdown takes. Without the record it waits the usual bound.
  OrderedJson j{{"key", key}, {"pid", static_cast<int>(::getpid())}};
  if (auto st = writeFileAtomic(handoverCommitPath(dir), jsonIndent(j) + "\n", 0600); !st)
    logf("hand-over: could not record the commit for the successor: {}", st.error().message());
  return true;
}

bool HandoverGate::committed() const {
  std::lock_guard lock(mu_);
  return committed_;
}

bool HandoverGate::settle(bool* calledOff) {
  std::lock_guard lock(mu_);
  if (calledOff) *calledOff = false;
  if (settled_) return false;
  settled_ = true;
  if (!committed_) return false;
  // A successor that ended (or gave up) since its report takes nothing over: the leases go
  // back with the sessions instead of being left to nobody.
  successorGone_ = successor_ > 0 && platform::processExited(successor_);
  if (!stopAsked_ && !successorGone_) {
    stands_ = true;
    return true;
  }
  callOffHandover(dir_, key_);
  if (calledOff) *calledOff = true;
  return false;
}

bool HandoverGate::successorGone() const {
  std::lock_guard lock(mu_);
  return successorGone_;
}

void HandoverGate::onSuccessorGone(std::function<void()> undo) {
  std::lock_guard lock(mu_);
  undo_ = std::move(undo);
}

void HandoverGate::runSuccessorGone() {
  std::function<void()> undo;
  {
    std::lock_guard lock(mu_);
    if (!successorGone_) return;
    undo.swap(undo_);
  }
  if (undo) undo();
}

std::string HandoverGate::dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

}  // namespace vdft::daemon
