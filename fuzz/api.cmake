# Decoders of the service's answers: never crash on any body, and what decodes survives a
# re-encode unchanged. Skipped where this compiler cannot build std::expected.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("#include <expected>
#include <string>
std::expected<int, std::string> f() { return 1; }
int main() { return f().has_value() ? 0 : 1; }" VDFT_API_FUZZ_HAS_EXPECTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT VDFT_API_FUZZ_HAS_EXPECTED)
  message(STATUS "api_records_fuzz skipped: this compiler cannot build std::expected")
  return()
endif()

set(_src ${CMAKE_SOURCE_DIR}/src)
vdft_fuzz_target(api_records_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/api_records_fuzz.cpp
    ${_src}/api/records_decode.cpp ${_src}/api/records_encode.cpp ${_src}/api/time_text.cpp
    ${_src}/base/json.cpp ${_src}/base/strings.cpp ${_src}/base/format.cpp ${_src}/base/error.cpp)
