// The Win32 checks' tally, shared by their files.
#pragma once

#include <iostream>
#include <string>

namespace smoke {

inline int failures = 0;
inline int checks = 0;

inline void check(bool ok, const std::string& what) {
  ++checks;
  if (!ok) {
    ++failures;
    std::cerr << "FAILED: " << what << "\n";
  }
}

// The checks of Windows as its users meet it (smoke_user.cpp).
void userChecks(const std::string& self);
void userConsoleChecks(const std::string& self);
// The child roles those checks start this program in; the exit code of the role, or -1 when
// the arguments name none.
int userChildRole(int argc, char** argv);
// Socket errors and the retransmission limit (smoke_sockets.cpp).
void socketChecks();
// The daemon log's rotation beside a reader and a holder (smoke_log.cpp), and the child role
// those checks start: its exit code, or -1 when the arguments name another.
void logRotationChecks(const std::string& self);
int logChildRole(int argc, char** argv);
// Whether the checks run under Wine, which lacks some of what Windows has (smoke_sockets.cpp).
bool underWine();

}  // namespace smoke
