// The few system calls the file helpers need, with one spelling on every platform: paths
// are UTF-8 (wide on Windows), descriptors are not inherited by children, data is binary.
#pragma once

#include <string>

#include <sys/types.h>

#include "base/error.hpp"

namespace vdft::os {

int openFile(const std::string& path, int flags, mode_t mode);
// Gives the file exactly `mode` (POSIX only; Windows files follow their directory's ACL).
void setMode(int fd, mode_t mode);
bool syncFile(int fd);
bool isDirectory(const std::string& path, bool& exists);
bool makeDirectory(const std::string& path, mode_t mode);
bool unlinkFile(const std::string& path);
// mkdtemp: the trailing "XXXXXX" of `pattern` replaced so that a new directory, readable only
// by its owner, is created (on Windows under a name drawn from the system's random source).
bool makeTempDir(std::string& pattern);
// mkstemps: the "XXXXXX" before the last `suffixLen` characters replaced so that a new file is
// created exclusively; its descriptor, or -1.
int makeTempFile(std::string& pattern, int suffixLen);
// errno-style error number of the last failed call above.
int lastError();
bool isSeparator(char c);

}  // namespace vdft::os
