# The Private Networks decoders: identity files, release manifests, service responses.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("#include <expected>
#include <string>
std::expected<int, std::string> f() { return 1; }
int main() { return f().has_value() ? 0 : 1; }" VDFT_FUZZ_HAS_EXPECTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT VDFT_FUZZ_HAS_EXPECTED)
  message(STATUS "private_files_fuzz skipped: this compiler cannot build std::expected")
  return()
endif()

set(_src ${CMAKE_SOURCE_DIR}/src)
vdft_fuzz_target(private_files_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/private_files_fuzz.cpp
    ${_src}/private/identity_store.cpp ${_src}/private/fsutil.cpp ${_src}/private/bundle.cpp
    ${_src}/private/protocol.cpp ${_src}/private/endpoint_client.cpp ${_src}/private/tool.cpp
    ${_src}/platform/process.cpp
    ${_src}/base/json.cpp ${_src}/base/file.cpp ${_src}/base/strings.cpp ${_src}/base/format.cpp
    ${_src}/base/error.cpp
  LIBS OpenSSL::Crypto)
