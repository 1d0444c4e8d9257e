// Interrupt and termination signals delivered as a one-shot Signal. Handlers only write a
// byte to a pipe; a thread of ours turns that into the Signal, so nothing unsafe runs inside
// a signal handler.
#pragma once

#include <memory>
#include <thread>

#include "base/signal.hpp"
#include "platform/interrupt.hpp"

namespace vdft::daemon {

class OsSignals {
 public:
  // Installs handlers for SIGINT and SIGTERM (one subscription per process at a time).
  OsSignals();
  // Restores the previous handlers.
  ~OsSignals();
  OsSignals(const OsSignals&) = delete;
  OsSignals& operator=(const OsSignals&) = delete;

  Signal& received() { return received_; }
  // Ends the subscription early (the destructor does it too).
  void stop();

 private:
  Signal received_;
  int readFd_ = -1;
  int wakeFd_ = -1;
  int writeFd_ = -1;  // the handler's end of our pipe
  bool stopped_ = false;
  std::thread thread_;
  std::unique_ptr<platform::InterruptWatch> watch_;  // Windows: console control events
};

}  // namespace vdft::daemon
