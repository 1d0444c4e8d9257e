# Decoders of the service's answers: never crash on any body, and what decodes survives a
# re-encode unchanged.
set(_src ${CMAKE_SOURCE_DIR}/src)
vdft_fuzz_target(api_records_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/api_records_fuzz.cpp
    ${_src}/api/records_decode.cpp ${_src}/api/records_encode.cpp ${_src}/api/time_text.cpp
    ${_src}/base/json.cpp ${_src}/base/strings.cpp ${_src}/base/format.cpp ${_src}/base/error.cpp ${_src}/base/error_text.cpp)
