// A hand-over to a successor daemon that is proven before the running daemon lets go.
//
// The predecessor starts `vdft daemon --detached --handoff --handoff-key=<key>` and keeps its
// tunnels and leases until the successor has reported, in "handover.json", that it runs and
// has read the resume file. Only then does the predecessor commit to the hand-over and shut
// down; the successor takes the daemon lock once the predecessor has let go of it. When no
// report comes within the bound (or the successor ends first, or a stop was asked), the
// predecessor stays and writes "handover_cancelled.json", which tells a late successor to
// give up instead of starting beside it or after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/signal.hpp"

namespace vdft::daemon {

struct HandoverTiming {
  std::chrono::milliseconds poll{100};           // the predecessor looks for the report this often
  std::chrono::milliseconds reportWait{15'000};  // ... for at most this long
  // A called-off successor is given this long to end before the executable it may run from
  // is replaced (Windows cannot replace the file of a running program).
  std::chrono::milliseconds calledOffExit{10'000};
};

// Waits (bounded, polling) until process `pid` has ended; true when it has (or pid is 0).
bool awaitProcessEnd(int pid, std::chrono::milliseconds within, std::chrono::milliseconds poll);

// The daemon lock beside "daemon.json": held by the running daemon for its whole life.
std::string daemonLockPath(const std::string& dir);
// Whether some process holds it now (false when the file cannot even be opened).
bool daemonLockHeld(const std::string& dir);

std::string handoverReportPath(const std::string& dir);
std::string handoverCancelPath(const std::string& dir);
// "handover_committed.json": the predecessor has committed to the hand-over with `key` and
// is shutting down; `pid` is its process.
std::string handoverCommitPath(const std::string& dir);
// The committed predecessor's pid for `key`, or nothing.
std::optional<int> handoverCommittedBy(const std::string& dir, const std::string& key);
// 32 lowercase hex digits from the system's secure random source.
std::string newHandoverKey();
// The command-line flag that carries the key to the successor.
inline constexpr std::string_view kHandoffKeyFlag = "--handoff-key=";

// ---- the successor's side ----

// "I run and have read the resume file": written (mode 0600) for the predecessor.
Status reportHandoverReady(const std::string& dir, const std::string& key, int pid, std::size_t resumeEntries);
// Whether the predecessor called the hand-over with `key` off.
bool handoverCalledOff(const std::string& dir, const std::string& key);
// Whether "handover.json" still carries `key`: a later hand-over of the predecessor starts by
// removing it, and the successor of an earlier one then gives up.
bool handoverStillReported(const std::string& dir, const std::string& key);

// ---- the predecessor's side ----

// Removes the three files (before a new hand-over, and by the successor once it has taken over).
void clearHandoverFiles(const std::string& dir);
void callOffHandover(const std::string& dir, const std::string& key);
// Waits for the successor started with `key` (process `pid`, 0 when unknown) to report.
// Fails with "the replacement daemon did not report that it started within <duration>" or
// "the replacement daemon ended before it reported that it started" (both coded
// "no_report"), or, when `stop` fires, "the daemon is stopping" (coded "stopping").
Status awaitHandoverReport(const std::string& dir, const std::string& key, int pid, Signal& stop,
                           const HandoverTiming& timing);

// Starts the successor with the key; its process id, or 0 when unknown.
using HandoverSpawn = std::function<Result<int>(const std::string& key)>;

class Manager;
// The predecessor's whole side: starts the successor, waits for its report and commits the
// hand-over unless a stop was asked meanwhile; the caller then requests the shutdown, and
// the leases go over when it comes (run's shutdown settles the gate). On failure the
// successor, if any, is told to give up and this daemon keeps everything: the spawn's error
// (coded "spawn"), the report's (awaitHandoverReport), or "the daemon is stopping" (coded
// "stopping").
Status handOver(Manager& m, const std::string& dir, const HandoverSpawn& spawn, const HandoverTiming& timing);

// Whether a hand-over may go ahead, decided once at shutdown. A stop asked by the user (IPC
// "shutdown", a signal) always wins over a hand-over, whenever it arrives before the decision.
class HandoverGate {
 public:
  // One hand-over at a time: a self-update (from before its update child swaps the
  // executable) or a remote restart claims the gate until it has failed (`release`) or
  // committed. False when another holds it, a stop was asked or the gate has settled.
  bool claim();
  void release();
  // A stop asked by the user. False, and nothing changes, once the gate has settled on a
  // hand-over that stands: the successor runs the tunnels on, and the stop is for it.
  bool stopAsked();
  bool stopping() const;
  // The gate has settled and the hand-over stands.
  bool handedOver() const;
  // The successor has reported: the hand-over goes ahead unless a stop was asked first. The
  // commit is recorded for the successor (handoverCommitPath).
  // `successor` is its process (0 when unknown), looked at again when the gate settles.
  bool commit(const std::string& dir, const std::string& key, int successor = 0);
  bool committed() const;
  // Once, at shutdown: whether the committed hand-over stands. One that a stop overtook, or
  // whose successor's process has ended meanwhile, is called off (the successor is told);
  // `calledOff` then says so, and `successorGone` tells the second case.
  bool settle(bool* calledOff = nullptr);
  bool successorGone() const;
  // Run (once) when the hand-over is called off because its successor ended: the self-update
  // puts the previous executable back.
  void onSuccessorGone(std::function<void()> undo);
  void runSuccessorGone();
  std::string dir() const;

 private:
  mutable std::mutex mu_;
  bool stopAsked_ = false;
  bool claimed_ = false;
  bool committed_ = false;
  bool settled_ = false;
  bool stands_ = false;
  bool successorGone_ = false;
  int successor_ = 0;
  std::function<void()> undo_;
  std::string dir_, key_;
};

// The claim of one hand-over attempt, given back when the attempt fails (unless `keep`).
class HandoverClaim {
 public:
  explicit HandoverClaim(HandoverGate& gate) : gate_(gate), held_(gate.claim()) {}
  ~HandoverClaim() {
    if (held_ && !kept_) gate_.release();
  }
  HandoverClaim(const HandoverClaim&) = delete;
  HandoverClaim& operator=(const HandoverClaim&) = delete;
  bool held() const { return held_; }
  void keep() { kept_ = true; }

 private:
  HandoverGate& gate_;
  bool held_;
  bool kept_ = false;
};

// The answer to a user's stop that came after the daemon settled on a hand-over: the front
// end stops the successor instead.
inline constexpr std::string_view kHandingOverText = "the daemon is handing over to its replacement";

// Why a second hand-over is refused while one is under way (coded "handover_busy").
Error handoverBusy();

}  // namespace vdft::daemon
