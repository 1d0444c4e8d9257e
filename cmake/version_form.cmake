# The form of a release version, shared by the build (VDFT_VERSION) and scripts/release.sh.
# The program's check of a version the service or a daemon reports (api::isReleaseVersion)
# accepts every version of this form and a little more (a leading letter, "-");
# tests/unit/version_form_test.cpp runs this file against it:
# 1 to 64 characters, a digit first, then ASCII letters, digits, ".", "+" and "~", ending in
# a letter or digit, no two dots in a row ("1.4.0", "1.4.0~rc1", "2.0.0+build.5").
# It becomes part of file names, URLs and the Debian package version.
function(vdft_version_form out version)
  string(LENGTH "${version}" length)
  string(REGEX MATCH "^[0-9]([0-9A-Za-z.+~]*[0-9A-Za-z])?$" matched "${version}")
  string(COMPARE EQUAL "${matched}" "${version}" whole)
  string(FIND "${version}" ".." dots)
  if(whole AND length GREATER 0 AND length LESS_EQUAL 64 AND dots EQUAL -1)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# As a script: `VDFT_VERSION_CHECK=<version> cmake -P cmake/version_form.cmake` ends with
# status 0 for a release version and 1 otherwise (the environment carries the text as is).
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED ENV{VDFT_VERSION_CHECK})
  vdft_version_form(ok "$ENV{VDFT_VERSION_CHECK}")
  if(NOT ok)
    message(FATAL_ERROR "not a release version")
  endif()
endif()
