# The decoders use Result<T> (std::expected); skip the target when this compiler cannot
# build the standard library's <expected> (clang before concepts P0848 support).
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("#include <expected>
#include <string>
std::expected<int, std::string> f() { return 1; }
int main() { return f().has_value() ? 0 : 1; }" VDFT_FUZZ_HAS_EXPECTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT VDFT_FUZZ_HAS_EXPECTED)
  message(STATUS "config_files_fuzz skipped: this compiler cannot build std::expected")
  return()
endif()

set(_src ${CMAKE_SOURCE_DIR}/src)
vdft_fuzz_target(config_files_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/config_files_fuzz.cpp
    ${_src}/config/settings.cpp ${_src}/config/credentials.cpp ${_src}/config/paths.cpp
    ${_src}/config/endpoints.cpp ${_src}/platform/host.cpp
    ${_src}/base/json.cpp ${_src}/base/file.cpp ${_src}/base/strings.cpp ${_src}/base/format.cpp
    ${_src}/base/error.cpp)
