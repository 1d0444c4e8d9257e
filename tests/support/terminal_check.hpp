// Whether text would drive a terminal: the one check that tests of outside text apply to what
// the program prints.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

namespace vdft::test {

// Succeeds when `s` is inert on a terminal: every byte belongs to a well-formed UTF-8
// character, and no character is a C0 control (ESC, BEL, CR, tab ...; a line feed is allowed
// when `lines` is set), DEL or a C1 control (U+0080 to U+009F). A failure names the first
// offending byte and its offset. Decodes on its own, independently of the code under test.
::testing::AssertionResult inertOnTerminal(std::string_view s, bool lines = true);

}  // namespace vdft::test
