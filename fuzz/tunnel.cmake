# The control connection's frame parser and the credit window's update handling.
vdft_fuzz_target(tunnel_frame_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_frame_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/tunnel/frame_codec.cpp ${CMAKE_SOURCE_DIR}/src/tunnel/window.cpp
    ${CMAKE_SOURCE_DIR}/src/tunnel/runtime.cpp ${CMAKE_SOURCE_DIR}/src/base/signal.cpp
    ${CMAKE_SOURCE_DIR}/src/base/task_failure.cpp ${CMAKE_SOURCE_DIR}/src/base/log.cpp ${CMAKE_SOURCE_DIR}/src/base/log_os.cpp
    ${CMAKE_SOURCE_DIR}/src/base/terminal_text.cpp ${CMAKE_SOURCE_DIR}/src/base/strings.cpp
    # The log's rotation moves files.
    ${CMAKE_SOURCE_DIR}/src/base/file.cpp ${CMAKE_SOURCE_DIR}/src/base/error.cpp ${CMAKE_SOURCE_DIR}/src/base/error_text.cpp
  LIBS spdlog::spdlog)
