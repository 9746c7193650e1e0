# SPDX-License-Identifier: Apache-2.0
# The warnings of this tree; with TESSRA_WERROR (CI and ./run turn it on) they are errors.
set(TESSRA_WARNINGS -Wall -Wextra -Wshadow -Wformat=2 -Wno-format-nonliteral)
if(TESSRA_WERROR)
  list(APPEND TESSRA_WARNINGS -Werror)
endif()

# The public headers: the flat names ("sec_ssl.h") and the generated version header are found
# through these directories.
set(TESSRA_PUBLIC_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/include/tessra
  ${PROJECT_BINARY_DIR}/include
  ${PROJECT_BINARY_DIR}/include/tessra)

# Common settings of the library's own object libraries: warnings, no exceptions, the public
# headers, OpenSSL and liblog. Internal headers come only with the floors a library stands on.
function(tessra_object_library name)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${TESSRA_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
  target_include_directories(${name} PUBLIC ${TESSRA_PUBLIC_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC OpenSSL::SSL OpenSSL::Crypto tessra::liblog Threads::Threads)
endfunction()

# tessra_subsystem(name FLOORS lib... [EXCLUDE file...]): the object library `name` of the sources
# in ./src of the calling directory (less the files named by EXCLUDE), with its own internal
# headers (./src) and those of the floors it stands on, the object libraries FLOORS, in reach and
# nothing else: the shared OpenSSL foundation (tessra_common, common/) under everything, the
# service layer (tessra_qel) under the TLS adapter and the PKI toolkit, which stand side by side.
# A subsystem without sources is an error, not an empty library.
function(tessra_subsystem name)
  cmake_parse_arguments(S "" "" "EXCLUDE;FLOORS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  foreach(excluded ${S_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources)
    message(FATAL_ERROR "${name}: no sources in ${CMAKE_CURRENT_SOURCE_DIR}/src")
  endif()
  tessra_object_library(${name} ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  # Only the floors' usage requirements (their headers): object libraries give their objects to
  # what links them directly, so each object library is linked into the shared library once.
  target_link_libraries(${name} PUBLIC ${S_FLOORS})
endfunction()
