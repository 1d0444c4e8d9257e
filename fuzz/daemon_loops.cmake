# Remote-command input: the remembered-results file and a command's expected leases.
set(_src ${CMAKE_SOURCE_DIR}/src)
vdft_fuzz_target(daemon_remote_input_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_remote_input_fuzz.cpp
          ${_src}/daemon/remote_results_file.cpp ${_src}/daemon/lease_snapshot.cpp
          ${_src}/base/file.cpp ${_src}/base/json.cpp ${_src}/base/format.cpp ${_src}/base/error.cpp ${_src}/base/error_text.cpp
          ${_src}/base/strings.cpp)
