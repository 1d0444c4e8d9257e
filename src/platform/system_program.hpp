// The system's own programs by their full path, and the desktop's handler for a web address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vdft::platform {

// A program that comes with the system, named the way callers write it ("schtasks", "sc.exe",
// "powershell.exe", "mode"), as the path to start. On Windows that is its file under the
// system directory (PowerShell under its own subfolder), so that a program of the same name in
// the current directory, beside the executable or on PATH is never the one started; "" when
// the system directory is unknown or the name is not a bare program name. Elsewhere the name
// itself, looked up on PATH.
std::string systemProgram(std::string_view name);

// The path building behind it, for a given system directory: the program's file relative to
// it, joined with a backslash. "" for a name that is a path, has a drive or is a dot name.
std::string systemProgramPath(std::string_view systemDir, std::string_view name);

// True when `program` names a file by its path (it has a directory part or a drive) rather
// than a program to look up.
bool isProgramPath(std::string_view program);

// The command that hands a web address to the desktop's handler: rundll32's URL protocol
// handler on Windows, xdg-open elsewhere. Nothing here checks the address.
std::vector<std::string> urlOpenerCommand(const std::string& url);

}  // namespace vdft::platform
