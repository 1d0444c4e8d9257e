# Which private-network service bundle the build embeds, decided before the build settings
# are written (they carry the answer as kPrivateBundle):
#   release      a release public key and all four release files with a signed manifest;
#   development  otherwise, in a "dev" build only: the given files or the project's stand-in;
#   none         otherwise: nothing is embedded and Private Networks reports itself unavailable.
# A versioned build therefore never carries the stand-in or an unsigned manifest.
# `manifest_text` is the manifest file's content ("" when none was given).
function(vdft_private_bundle_kind out version key service manifest_text wintun license)
  set(signed FALSE)
  if(NOT manifest_text STREQUAL "")
    string(JSON signature ERROR_VARIABLE no_signature GET "${manifest_text}" signature)
    string(JSON sequence ERROR_VARIABLE no_sequence GET "${manifest_text}" sequence)
    if(NOT no_signature AND NOT no_sequence AND NOT signature STREQUAL "" AND NOT sequence STREQUAL "0")
      set(signed TRUE)
    endif()
  endif()
  if(NOT key STREQUAL "" AND signed AND NOT service STREQUAL "" AND NOT wintun STREQUAL "" AND NOT license STREQUAL "")
    set(kind release)
  elseif(version STREQUAL "dev")
    set(kind development)
  else()
    set(kind none)
  endif()
  set(${out} ${kind} PARENT_SCOPE)
endfunction()

# Tests load this file as a script for the function alone.
if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

set(VDFT_PRIVATE_SERVICE "" CACHE FILEPATH "Private-network service executable to embed")
set(VDFT_PRIVATE_MANIFEST "" CACHE FILEPATH "Signed release manifest to embed (private-manifest.json)")
set(VDFT_PRIVATE_WINTUN "" CACHE FILEPATH "Vendor-signed TUN driver library to embed (wintun.dll)")
set(VDFT_PRIVATE_WINTUN_LICENSE "" CACHE FILEPATH "TUN driver licence text to embed")

set(vdft_manifest_text "")
if(VDFT_PRIVATE_MANIFEST AND EXISTS "${VDFT_PRIVATE_MANIFEST}")
  file(READ "${VDFT_PRIVATE_MANIFEST}" vdft_manifest_text)
endif()
vdft_private_bundle_kind(VDFT_PRIVATE_BUNDLE_KIND "${VDFT_VERSION}" "${VDFT_RELEASE_PUBLIC_KEY}"
  "${VDFT_PRIVATE_SERVICE}" "${vdft_manifest_text}" "${VDFT_PRIVATE_WINTUN}" "${VDFT_PRIVATE_WINTUN_LICENSE}")
if(VDFT_PRIVATE_BUNDLE_KIND STREQUAL "none")
  message(STATUS "Private Networks: no release key and complete signed bundle for version ${VDFT_VERSION}; "
    "this build embeds no private-network service and reports Private Networks unavailable")
endif()
