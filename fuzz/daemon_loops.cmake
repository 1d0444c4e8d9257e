# Remote-command input: the remembered-results file and a command's expected leases.
# The product code needs std::expected from libstdc++ (see ipc.cmake for the clang probe).
include(CheckCXXSourceCompiles)
set(_loops_probe "#include <expected>
int main() { std::expected<int, int> v = 1; return v.has_value() ? 0 : 1; }")
set(_loops_flags "")
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("${_loops_probe}" VDFT_LOOPS_FUZZ_EXPECTED)
if(NOT VDFT_LOOPS_FUZZ_EXPECTED)
  set(_loops_flags -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L")
  check_cxx_source_compiles("${_loops_probe}" VDFT_LOOPS_FUZZ_EXPECTED_CONCEPTS)
  if(NOT VDFT_LOOPS_FUZZ_EXPECTED_CONCEPTS)
    unset(CMAKE_REQUIRED_FLAGS)
    message(STATUS "daemon loop fuzz targets skipped: this compiler cannot build std::expected")
    return()
  endif()
endif()
unset(CMAKE_REQUIRED_FLAGS)

set(_src ${CMAKE_SOURCE_DIR}/src)
vdft_fuzz_target(daemon_remote_input_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_remote_input_fuzz.cpp
          ${_src}/daemon/remote_results_file.cpp ${_src}/daemon/lease_snapshot.cpp
          ${_src}/base/file.cpp ${_src}/base/json.cpp ${_src}/base/format.cpp ${_src}/base/error.cpp
          ${_src}/base/strings.cpp)
target_compile_options(daemon_remote_input_fuzz PRIVATE ${_loops_flags})
