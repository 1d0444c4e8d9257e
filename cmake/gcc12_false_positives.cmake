# g++ 12 reports warnings inside libstdc++ and Asio code that is correct; they are silenced
# here, by name and only in the files where they arise, so every other warning stays on for
# our code. Drop an entry when the compiler stops reporting it (g++ 13 fixed most of them).
#
# - -Warray-bounds, -Wstringop-overflow, -Wstringop-overread: one false positive about
#   std::string's operator+ and move inlined at -O2 ("__builtin_memcpy forming offset [32, N]
#   is out of the bounds [0, 32]", reported in char_traits.h); silencing the first makes g++
#   report the same copy under the other two names.
# - -Wmaybe-uninitialized: the shared state of a std::stop_token copied out of an aggregate
#   (reported in <stop_token>).
# - -Wmismatched-new-delete: Asio's awaitable frame pairs its own operator new and delete,
#   which g++ 12 does not see through in a coroutine (reported at the coroutine's end).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(string_copy_false_positive -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  set_source_files_properties(
    src/autostart/backends.cpp src/cli/cmd_doctor.cpp src/cli/dashboard_render.cpp
    src/config/identity.cpp src/notify/notify.cpp src/private/availability.cpp
    DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES COMPILE_OPTIONS "${string_copy_false_positive}")
  set_source_files_properties(tools/sim/relay_node.cpp src/tunnel/worker_tcp.cpp src/daemon/metrics_server.cpp
    DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
  if(VDFT_BUILD_TESTS)
    set_source_files_properties(tests/unit/tunnel_relay_test.cpp
      DIRECTORY ${CMAKE_SOURCE_DIR}/tests
      PROPERTIES COMPILE_OPTIONS "${string_copy_false_positive}")
    set_source_files_properties(tests/unit/nethernet_adapter_test.cpp
      DIRECTORY ${CMAKE_SOURCE_DIR}/tests
      PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()
endif()
