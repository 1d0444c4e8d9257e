// The command table, dispatch and help of the vdft front end.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vdft::cli {

using Args = std::vector<std::string>;

struct Command {
  std::string Name;                  // canonical, lower case, unique
  std::vector<std::string> Aliases;  // lower case
  std::string Short;                 // the whole help text; its first line is the summary
  std::function<Status(const Args&)> Run;
};

struct helpEntry {
  std::string label;
  std::string summary;
};

// The build's version text ("dev" for unversioned builds), set by the entry point.
const std::string& Version();
void SetVersion(std::string v);

// Where front-end output goes: standard output unless a test redirects it.
std::ostream& out();
void setOutput(std::ostream* stream);  // nullptr restores standard output

// The ordered registry. Register appends without checking for duplicates.
std::vector<Command>& commands();
void Register(Command c);
// Registers the product's commands in table order (once per process).
void registerCommands();

// Runs the command line (the arguments after the program name).
Status Execute(const Args& args);

// Whether a command line's output is meant for a program (a completion script, one value,
// a JSON document): no update notice follows it.
bool outputIsForPrograms(std::string_view name, const Args& rest);

// The update notice run after commands; tests replace it (nullptr restores the real one).
void setUpdateCheckHook(std::function<void()> hook);
// Checks for a newer release and tells the user; see update_notice.cpp.
void checkAndNotifyUpdate();

const Command* lookupCommand(std::string_view word);
std::string commandSummary(const Command& c);
std::vector<helpEntry> commandHelpEntries();
std::vector<std::string> commandNames();
bool hasHelpFlag(const Args& args);

void printUsage();
Status printHelpFor(std::string_view word);
void printCommandHelp(const Command& c);
void printBuiltinHelp(std::string_view word);

}  // namespace vdft::cli
