# The libraries of the Windows build, from the prefix scripts/windows-deps.sh makes: imported
# targets under the names the Linux build gets from find_package/pkg-config, so the targets
# below are declared once for both platforms.
if(NOT VDFT_WINDOWS_PREFIX OR NOT EXISTS ${VDFT_WINDOWS_PREFIX}/.complete)
  message(FATAL_ERROR "VDFT_WINDOWS_PREFIX must name the prefix built by scripts/windows-deps.sh")
endif()
set(_p ${VDFT_WINDOWS_PREFIX})
enable_language(RC)
find_package(Threads REQUIRED)

function(vdft_windows_lib name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${_p}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${_p}/include)
endfunction()
function(vdft_windows_headers name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_p}/include)
endfunction()

vdft_windows_lib(ZLIB::ZLIB libz.a)
vdft_windows_lib(OpenSSL::Crypto libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)
# Only libcrypto is built for Windows: TLS is the system's (Schannel, through libcurl).
vdft_windows_headers(OpenSSL::SSL)
vdft_windows_lib(CURL::libcurl libcurl.a)
set_property(TARGET CURL::libcurl PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl PROPERTY INTERFACE_LINK_LIBRARIES
  ZLIB::ZLIB ws2_32 wldap32 crypt32 secur32 bcrypt advapi32 iphlpapi normaliz)
vdft_windows_lib(PkgConfig::LIBZIP libzip.a)
set_property(TARGET PkgConfig::LIBZIP PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)
set_property(TARGET PkgConfig::LIBZIP PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB bcrypt advapi32)
vdft_windows_lib(vdft_brotlicommon libbrotlicommon.a)
vdft_windows_lib(PkgConfig::BROTLIDEC libbrotlidec.a)
set_property(TARGET PkgConfig::BROTLIDEC PROPERTY INTERFACE_LINK_LIBRARIES vdft_brotlicommon)
vdft_windows_lib(PkgConfig::CARES libcares.a)
set_property(TARGET PkgConfig::CARES PROPERTY INTERFACE_COMPILE_DEFINITIONS CARES_STATICLIB)
set_property(TARGET PkgConfig::CARES PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 advapi32 iphlpapi)
vdft_windows_lib(PkgConfig::UTF8PROC libutf8proc.a)
set_property(TARGET PkgConfig::UTF8PROC PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
# fmt and spdlog are compiled into each unit that uses them (header-only mode).
vdft_windows_headers(fmt::fmt)
set_property(TARGET fmt::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
vdft_windows_headers(spdlog::spdlog)
set_property(TARGET spdlog::spdlog PROPERTY INTERFACE_COMPILE_DEFINITIONS SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
set_property(TARGET spdlog::spdlog PROPERTY INTERFACE_LINK_LIBRARIES fmt::fmt)
vdft_windows_headers(nlohmann_json::nlohmann_json)
# The system libraries the program's own Windows code calls.
add_library(vdft_windows_system INTERFACE)
target_link_libraries(vdft_windows_system INTERFACE ws2_32 mswsock iphlpapi advapi32 bcrypt shell32 ole32 uuid userenv)
unset(_p)
