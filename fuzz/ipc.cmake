# The daemon reads requests from any local process before it has checked their token.
# The product code needs std::expected from libstdc++, whose header asks for a C++20 concepts
# level that clang announces late; clang 16 implements what it needs and may announce it.
include(CheckCXXSourceCompiles)
set(_ipc_probe "#include <expected>
int main() { std::expected<int, int> v = 1; return v.has_value() ? 0 : 1; }")
set(_ipc_flags "")
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("${_ipc_probe}" VDFT_IPC_FUZZ_EXPECTED)
if(NOT VDFT_IPC_FUZZ_EXPECTED)
  set(_ipc_flags -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L")
  check_cxx_source_compiles("${_ipc_probe}" VDFT_IPC_FUZZ_EXPECTED_CONCEPTS)
  if(NOT VDFT_IPC_FUZZ_EXPECTED_CONCEPTS)
    unset(CMAKE_REQUIRED_FLAGS)
    message(STATUS "ipc fuzz targets skipped: this compiler cannot build std::expected (use clang 16 or later)")
    return()
  endif()
endif()
unset(CMAKE_REQUIRED_FLAGS)

vdft_fuzz_target(ipc_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_request_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/ipc/wire.cpp
          ${CMAKE_SOURCE_DIR}/src/ipc/records.cpp ${CMAKE_SOURCE_DIR}/src/base/json.cpp
          ${CMAKE_SOURCE_DIR}/src/base/format.cpp ${CMAKE_SOURCE_DIR}/src/base/error.cpp
          ${CMAKE_SOURCE_DIR}/src/base/strings.cpp)
target_compile_options(ipc_request_fuzz PRIVATE ${_ipc_flags})
