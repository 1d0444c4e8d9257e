#include "cli/command.hpp"

#include <iostream>
#include <stdexcept>

#include "base/strings.hpp"
#include "cli/handlers.hpp"

namespace vdft::cli {

namespace {

std::string& versionText() {
  static std::string v = "dev";
  return v;
}

std::ostream*& outStream() {
  static std::ostream* s = nullptr;
  return s;
}

std::function<void()>& updateHook() {
  static std::function<void()> h;
  return h;
}

void runUpdateHook() {
  if (auto& h = updateHook()) {
    h();
  } else {
    checkAndNotifyUpdate();
  }
}

}  // namespace

bool outputIsForPrograms(std::string_view name, const Args& rest) {
  // A completion script is evaluated by the shell and a single value is read by scripts:
  // nothing may follow them, not even on standard error, which a caller may capture too.
  if (name == "completion") return true;
  if (name == "config" && !rest.empty() && rest[0] == "get") return true;
  for (const std::string& a : rest) {
    if (a == "--json") return true;
  }
  return false;
}

const std::string& Version() { return versionText(); }
void SetVersion(std::string v) { versionText() = v.empty() ? "dev" : std::move(v); }

std::ostream& out() { return outStream() != nullptr ? *outStream() : std::cout; }
void setOutput(std::ostream* stream) { outStream() = stream; }

std::vector<Command>& commands() {
  static std::vector<Command> table;
  return table;
}

void Register(Command c) {
  // Every command runs something: a table entry without a handler is a build mistake.
  if (!c.Run) throw std::logic_error("command without a handler: " + c.Name);
  commands().push_back(std::move(c));
}

void setUpdateCheckHook(std::function<void()> hook) { updateHook() = std::move(hook); }

const Command* lookupCommand(std::string_view word) {
  std::string w = toLower(trim(word));
  for (const Command& c : commands()) {
    if (c.Name == w) return &c;
    for (const std::string& a : c.Aliases) {
      if (a == w) return &c;
    }
  }
  return nullptr;
}

bool hasHelpFlag(const Args& args) {
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

Status Execute(const Args& args) {
  if (args.empty()) return runDashboard({});  // no update notice after the dashboard

  const std::string& first = args[0];
  Args rest(args.begin() + 1, args.end());

  if (first == "help" || first == "--help" || first == "-h") {
    if (!rest.empty()) return printHelpFor(rest[0]);
    printUsage();
    return {};
  }
  if (first == "version" || first == "--version" || first == "-v") {
    if (hasHelpFlag(rest)) {
      printBuiltinHelp("version");
      return {};
    }
    out() << "vdft v" << Version() << "\n";
    out().flush();
    runUpdateHook();
    return {};
  }

  const Command* cmd = lookupCommand(first);
  if (cmd == nullptr) return fail(Error("unknown command: " + first + "\nRun 'vdft help' for usage."));
  if (hasHelpFlag(rest)) {
    printCommandHelp(*cmd);
    return {};
  }
  // The command may not outlive a table swap in tests; copy what is needed after Run.
  const std::string name = cmd->Name;
  auto run = cmd->Run;
  Status st = run(rest);
  out().flush();
  if (name != "update" && !outputIsForPrograms(name, rest)) runUpdateHook();
  return st;
}

}  // namespace vdft::cli
