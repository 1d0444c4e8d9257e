# The embed decision for every combination that matters; run with `cmake -P`.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/private_bundle_kind.cmake)

set(signed [=[{"files":{},"signature":"c2ln","version":"0.3.10","schema":1,"os":"windows","arch":"amd64","sequence":20261110161757}]=])
set(unsigned [=[{"files":{},"signature":"","version":"0.0.0","schema":1,"os":"linux","arch":"amd64","sequence":0}]=])
set(zero_sequence [=[{"files":{},"signature":"c2ln","sequence":0}]=])
set(key "MCowBQYDK2VwAyEAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")

set(failures 0)
# name | version | key | service | manifest | wintun | licence | expected
foreach(case
    "dev without anything|dev||||||development"
    "versioned without anything|1.2.3||||||none"
    "versioned with files but no key|1.2.3||svc|SIGNED|dll|lic|none"
    "versioned with key but no files|1.2.3|KEY|||||none"
    "versioned with key and unsigned manifest|1.2.3|KEY|svc|UNSIGNED|dll|lic|none"
    "versioned with key and zero sequence|1.2.3|KEY|svc|ZERO|dll|lic|none"
    "versioned with key and a missing member|1.2.3|KEY|svc|SIGNED||lic|none"
    "versioned release|1.2.3|KEY|svc|SIGNED|dll|lic|release"
    "dev with a signed release|dev|KEY|svc|SIGNED|dll|lic|release"
    "dev with unsigned files|dev||svc|UNSIGNED|dll|lic|development")
  string(REPLACE "|" ";" f "${case}")
  list(GET f 0 name)
  list(GET f 1 version)
  list(GET f 2 k)
  list(GET f 3 service)
  list(GET f 4 manifest)
  list(GET f 5 wintun)
  list(GET f 6 license)
  list(GET f 7 want)
  string(REPLACE "KEY" "${key}" k "${k}")
  set(text "")
  if(manifest STREQUAL "SIGNED")
    set(text "${signed}")
  elseif(manifest STREQUAL "UNSIGNED")
    set(text "${unsigned}")
  elseif(manifest STREQUAL "ZERO")
    set(text "${zero_sequence}")
  endif()
  vdft_private_bundle_kind(got "${version}" "${k}" "${service}" "${text}" "${wintun}" "${license}")
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${name}: got ${got}, want ${want}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
