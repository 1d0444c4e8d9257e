#include "private/tool.hpp"

#include <cstring>

#include "base/strings.hpp"
#include "platform/process.hpp"

namespace vdft::privnet {

std::string psLiteral(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

Error toolError(const std::string& program, const ToolOutcome& outcome) {
  Error failure = outcome.failure ? *outcome.failure : Error("failed");
  return Error::withCause(fmt::format("{}: {}: {}", program, failure.message(), trim(outcome.output)), failure);
}

Status run(const std::string& program, const std::vector<std::string>& args, const ToolRunner& runner) {
  ToolOutcome o = runner(program, args, "");
  if (o.failure) return fail(toolError(program, o));
  return {};
}

ToolOutcome runProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolOutcome out;
  auto r = platform::runProcess(argv, input);
  if (!r) {
    out.failure = r.error();
    return out;
  }
  out.output = std::move(r->output);
#ifndef _WIN32
  if (r->signal != 0) {
    out.failure = Error(fmt::format("signal: {}", strsignal(r->signal)));
    return out;
  }
#endif
  if (r->exitCode != 0) out.failure = Error(fmt::format("exit status {}", r->exitCode));
  return out;
}

}  // namespace vdft::privnet
