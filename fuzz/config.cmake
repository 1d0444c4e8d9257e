# The configuration file decoders.
set(_src ${CMAKE_SOURCE_DIR}/src)
vdft_fuzz_target(config_files_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/config_files_fuzz.cpp
    ${_src}/config/settings.cpp ${_src}/config/credentials.cpp ${_src}/config/paths.cpp
    ${_src}/config/endpoints.cpp ${_src}/config/listen_address.cpp ${_src}/platform/host.cpp
    ${_src}/base/json.cpp ${_src}/base/file.cpp ${_src}/base/strings.cpp ${_src}/base/format.cpp
    ${_src}/base/error.cpp ${_src}/base/error_text.cpp)
