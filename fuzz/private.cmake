# The Private Networks decoders: identity files, release manifests, service responses.
set(_src ${CMAKE_SOURCE_DIR}/src)
vdft_fuzz_target(private_files_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/private_files_fuzz.cpp
    ${_src}/private/identity_store.cpp ${_src}/private/fsutil.cpp ${_src}/private/bundle.cpp
    ${_src}/private/bundle_embed.cpp
    ${_src}/private/protocol.cpp ${_src}/private/endpoint_client.cpp ${_src}/private/tool.cpp
    ${_src}/platform/process.cpp ${_src}/platform/system_program.cpp
    ${_src}/base/json.cpp ${_src}/base/file.cpp ${_src}/base/strings.cpp ${_src}/base/format.cpp
    ${_src}/base/error.cpp ${_src}/base/error_text.cpp
  LIBS OpenSSL::Crypto)
