// Process entry: sets the version and development flag, then runs Execute.
#pragma once

namespace vdft::cli {
int main(int argc, char** argv);
}
