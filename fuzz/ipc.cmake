# The daemon reads requests from any local process before it has checked their token.
vdft_fuzz_target(ipc_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_request_fuzz.cpp ${CMAKE_SOURCE_DIR}/src/ipc/wire.cpp
          ${CMAKE_SOURCE_DIR}/src/ipc/records.cpp ${CMAKE_SOURCE_DIR}/src/base/json.cpp
          ${CMAKE_SOURCE_DIR}/src/base/format.cpp ${CMAKE_SOURCE_DIR}/src/base/error.cpp ${CMAKE_SOURCE_DIR}/src/base/error_text.cpp
          ${CMAKE_SOURCE_DIR}/src/base/strings.cpp)
