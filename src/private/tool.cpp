#include "private/tool.hpp"

#include <cstring>

#include "base/strings.hpp"
#include "platform/process.hpp"

namespace vdft::privnet {

std::string psLiteral(std::string_view value) {
  // PowerShell ends a single-quoted string at the ASCII apostrophe and at U+2018..U+201B
  // (E2 80 98..9B in UTF-8); each is kept literally by writing it twice.
  std::string out = "'";
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        static_cast<unsigned char>(value[i + 2]) >= 0x98 && static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
      std::string_view quote = value.substr(i, 3);
      out.append(quote).append(quote);
      i += 2;
      continue;
    }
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
