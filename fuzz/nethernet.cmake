# libFuzzer targets of the NetherNet adapter's parsers (request head, SDP, STUN, BDS answers).
set(_src ${CMAKE_SOURCE_DIR}/src)
set(_nn_base ${_src}/base/strings.cpp ${_src}/base/error.cpp ${_src}/base/error_text.cpp)
# Each target compiles only what it needs (the Asio implementation is the slow one).
set(_nn_sources_nethernet_request_fuzz ${_src}/nethernet/http.cpp ${_src}/nethernet/stream.cpp)
set(_nn_sources_nethernet_sdp_fuzz ${_src}/nethernet/sdp.cpp)
set(_nn_sources_nethernet_stun_fuzz ${_src}/nethernet/stun.cpp)
set(_nn_sources_nethernet_bds_response_fuzz ${_src}/nethernet/bds_client.cpp ${_src}/nethernet/http.cpp
  ${_src}/nethernet/stream.cpp ${_src}/nethernet/decode.cpp ${_src}/nethernet/sdp.cpp
  ${_src}/tunnel/target_check.cpp ${_src}/tunnel/net.cpp ${_src}/base/format.cpp
  # The dial's name lookups (never reached from the fuzzed parser, but linked with the dial).
  ${_src}/platform/resolver.cpp ${_src}/platform/resolver_async.cpp ${_src}/platform/resolver_loop.cpp
  ${_src}/platform/resolver_system.cpp ${_src}/platform/hosts_file.cpp ${_src}/platform/address_order.cpp
  ${_src}/platform/system_lookup.cpp ${_src}/base/signal.cpp ${_src}/base/log.cpp ${_src}/base/log_os.cpp
  ${_src}/base/terminal_text.cpp ${_src}/base/file.cpp)
foreach(_nn nethernet_request_fuzz nethernet_sdp_fuzz nethernet_stun_fuzz nethernet_bds_response_fuzz)
  vdft_fuzz_target(${_nn}
    SOURCES ${CMAKE_SOURCE_DIR}/fuzz/${_nn}.cpp ${_nn_sources_${_nn}} ${_nn_base}
    LIBS OpenSSL::Crypto ZLIB::ZLIB PkgConfig::BROTLIDEC PkgConfig::CARES spdlog::spdlog)
endforeach()
