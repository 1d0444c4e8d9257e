# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads flavour, which
# std::thread and std::mutex need). Libraries and headers are searched only in the MinGW
# sysroot and in the prefix built by scripts/windows-deps.sh (VDFT_WINDOWS_PREFIX), never in
# the build machine's /usr/include or /usr/lib.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VDFT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VDFT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VDFT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VDFT_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VDFT_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VDFT_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${VDFT_MINGW_TRIPLE}-objcopy CACHE FILEPATH "")

if(NOT VDFT_WINDOWS_PREFIX AND DEFINED ENV{VDFT_WINDOWS_PREFIX})
  set(VDFT_WINDOWS_PREFIX $ENV{VDFT_WINDOWS_PREFIX})
endif()
# try_compile projects inherit the prefix through the environment.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VDFT_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${VDFT_MINGW_TRIPLE} ${VDFT_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
