// Terminal queries at the OS boundary.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vdft::platform {

// True when the descriptor is a console or terminal, the test behind live views, colours and
// prompts. On Windows: its console mode can be read (the C runtime's isatty also says yes
// for NUL and other character devices); elsewhere isatty.
bool isConsole(int fd);
// Columns of the console behind the file descriptor; 0 when it is not a console.
int consoleWidth(int fd);
// What the console mode command ("mode con", started by its full path) prints about the
// console this process is attached to; empty without a console (nothing is started then)
// and where there is no such command.
std::string consoleModeListing();
// Reads one line from the console on standard input with echo off; nullopt when standard
// input is not a console (the caller then reads a plain line).
std::optional<std::string> readLineNoEcho();
// Starts `argv` as a detached process (no shell, output discarded, not waited for by the
// caller); false when it could not be started. argv[0] is found as by `runProcess`: on
// Windows a bare name is a program of the system directory.
bool spawnDetached(const std::vector<std::string>& argv);

#ifdef _WIN32
// Waits until a read of `fd` would not block (console, pipe or file): 1 ready, 0 timed out,
// -1 failed. Windows has no poll for these.
int waitReadable(int fd, std::chrono::milliseconds timeout);
// Once at start: the socket library, UTF-8 console code pages and virtual-terminal output.
void prepareConsole();
#endif

}  // namespace vdft::platform
