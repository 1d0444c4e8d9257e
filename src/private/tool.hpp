// Running system tools: the process runner the journal, forwarding, installation and service
// control use, behind a function type so tests can observe and script the tools.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vdft::privnet {

struct ToolOutcome {
  std::string output;            // standard output and standard error together
  std::optional<Error> failure;  // "exit status N" or the start error; empty on success
};

using ToolRunner = std::function<ToolOutcome(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& input)>;

// Runs the program (looked up on PATH) to completion; `input`, when not empty, is its
// standard input.
ToolOutcome runProcess(const std::string& program, const std::vector<std::string>& args, const std::string& input);

// "%s: %w: %s": program, failure and the trimmed output.
Error toolError(const std::string& program, const ToolOutcome& outcome);

// The tool runner that reports failures as toolError.
Status run(const std::string& program, const std::vector<std::string>& args,
           const ToolRunner& runner = runProcess);

// A value as a PowerShell single-quoted literal.
std::string psLiteral(std::string_view value);

}  // namespace vdft::privnet
