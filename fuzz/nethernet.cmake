# libFuzzer targets of the NetherNet adapter's parsers (request head, SDP, STUN, BDS answers).
# The product code uses std::expected from libstdc++, whose header wants the C++20 concepts
# level that clang only announces from version 19; clang 16 implements what the header
# needs, so it may announce it. Older clangs cannot build these targets at all.
include(CheckCXXSourceCompiles)
set(_nn_probe "#include <expected>
#include <string>
std::expected<int, std::string> f() { return 1; }
int main() { return f().has_value() ? 0 : 1; }")
set(_nn_flags "")
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("${_nn_probe}" VDFT_NETHERNET_FUZZ_EXPECTED)
if(NOT VDFT_NETHERNET_FUZZ_EXPECTED)
  set(_nn_flags -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  string(REPLACE ";" " " _nn_flag_text "${_nn_flags}")
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b ${_nn_flag_text}")
  check_cxx_source_compiles("${_nn_probe}" VDFT_NETHERNET_FUZZ_EXPECTED_CONCEPTS)
  if(NOT VDFT_NETHERNET_FUZZ_EXPECTED_CONCEPTS)
    unset(CMAKE_REQUIRED_FLAGS)
    message(STATUS "nethernet fuzz targets skipped: this compiler cannot build std::expected (use clang 16 or later)")
    return()
  endif()
endif()
unset(CMAKE_REQUIRED_FLAGS)

set(_src ${CMAKE_SOURCE_DIR}/src)
set(_nn_base ${_src}/base/strings.cpp ${_src}/base/error.cpp)
# Each target compiles only what it needs (the Asio implementation is the slow one).
set(_nn_sources_nethernet_request_fuzz ${_src}/nethernet/http.cpp ${_src}/nethernet/stream.cpp)
set(_nn_sources_nethernet_sdp_fuzz ${_src}/nethernet/sdp.cpp ${_src}/base/asio_impl.cpp)
set(_nn_sources_nethernet_stun_fuzz ${_src}/nethernet/stun.cpp)
set(_nn_sources_nethernet_bds_response_fuzz ${_src}/nethernet/bds_client.cpp ${_src}/nethernet/http.cpp
  ${_src}/nethernet/stream.cpp ${_src}/nethernet/decode.cpp ${_src}/nethernet/sdp.cpp ${_src}/base/asio_impl.cpp)
foreach(_nn nethernet_request_fuzz nethernet_sdp_fuzz nethernet_stun_fuzz nethernet_bds_response_fuzz)
  vdft_fuzz_target(${_nn}
    SOURCES ${CMAKE_SOURCE_DIR}/fuzz/${_nn}.cpp ${_nn_sources_${_nn}} ${_nn_base}
    LIBS OpenSSL::Crypto ZLIB::ZLIB PkgConfig::BROTLIDEC)
  target_compile_options(${_nn} PRIVATE ${_nn_flags})
endforeach()
