// The front end's entry to the sanitiser of outside text (base/terminal_text.hpp: the daemon's
// process log uses the same one), and the form of JSON text that goes to standard output.
#pragma once

#include <string>
#include <string_view>

#include "base/terminal_text.hpp"

namespace vdft::cli {

using vdft::kReplacementChar;
using vdft::terminalLines;
using vdft::terminalText;

// JSON text (as the encoder of base/json.hpp writes it) on its way to standard output,
// which is often a terminal: DEL and the C1 controls, which the encoder writes as
// themselves, become \u007f and \u0080 to \u009f, so that the document decodes to exactly
// the same text and none of its bytes is a control a terminal acts on.
std::string terminalJson(std::string_view json);

}  // namespace vdft::cli
