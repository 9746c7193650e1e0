# SPDX-License-Identifier: Apache-2.0
# OpenSSL 3 and the real Android log library (android-liblog-dev). The engine is Debian's OpenSSL
# 3.0 unless OPENSSL_ROOT_DIR names another (./run builds OpenSSL 3.5 LTS for TESSRA_OPENSSL=3.5).
find_package(OpenSSL REQUIRED)
if(OPENSSL_VERSION VERSION_LESS 3.0)
  message(FATAL_ERROR "libtessra needs OpenSSL 3.0 or later; found ${OPENSSL_VERSION} "
    "(${OPENSSL_INCLUDE_DIR}); name another with -DOPENSSL_ROOT_DIR")
endif()
# The version text of the headers the library is compiled with, for tessra_version.h.
file(STRINGS ${OPENSSL_INCLUDE_DIR}/openssl/opensslv.h TESSRA_OPENSSL_VERSION_TEXT
  REGEX "define[ \t]+OPENSSL_VERSION_TEXT[ \t]+\"")
string(REGEX REPLACE ".*OPENSSL_VERSION_TEXT[ \t]+\"([^\"]*)\".*" "\\1" TESSRA_OPENSSL_VERSION_TEXT
  "${TESSRA_OPENSSL_VERSION_TEXT}")
message(STATUS "libtessra builds on ${TESSRA_OPENSSL_VERSION_TEXT} (${OPENSSL_INCLUDE_DIR})")

# Where the engine's libraries are found at run time: nothing to add for the system's own, their
# directory for an OpenSSL of its own prefix (the 3.5 build carries it, as its libraries do).
get_filename_component(TESSRA_OPENSSL_LIB_DIR "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
get_filename_component(TESSRA_OPENSSL_LIB_DIR "${TESSRA_OPENSSL_LIB_DIR}" REALPATH)
set(TESSRA_OPENSSL_RUNPATH "")
if(NOT ANDROID)
  set(implicit_dirs)
  foreach(dir ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES})
    get_filename_component(dir "${dir}" REALPATH)
    list(APPEND implicit_dirs "${dir}")
  endforeach()
  if(NOT TESSRA_OPENSSL_LIB_DIR IN_LIST implicit_dirs)
    set(TESSRA_OPENSSL_RUNPATH "${TESSRA_OPENSSL_LIB_DIR}")
  endif()
endif()

# liblog is found by the ordinary search (an Android NDK's sysroot has it); Debian keeps its port
# in an android/ subdirectory, tried first.
find_path(TESSRA_LIBLOG_INCLUDE android/log.h HINTS /usr/include/android REQUIRED)
find_library(TESSRA_LIBLOG log HINTS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android REQUIRED)
get_filename_component(TESSRA_LIBLOG_DIR ${TESSRA_LIBLOG} DIRECTORY)

# Where the library finds liblog at run time: on Android the system's library path has it; a
# Debian host keeps it outside the loader's default directories, so the library carries that
# system directory (never a directory of the build tree).
if(ANDROID OR TESSRA_LIBLOG_DIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  set(TESSRA_LIBLOG_RUNPATH "")
else()
  set(TESSRA_LIBLOG_RUNPATH "${TESSRA_LIBLOG_DIR}")
endif()
# The run path of everything the build links to the library: liblog's and the engine's.
set(TESSRA_RUNPATH ${TESSRA_LIBLOG_RUNPATH} ${TESSRA_OPENSSL_RUNPATH})

add_library(tessra::liblog UNKNOWN IMPORTED)
set_target_properties(tessra::liblog PROPERTIES
  IMPORTED_LOCATION ${TESSRA_LIBLOG}
  INTERFACE_INCLUDE_DIRECTORIES ${TESSRA_LIBLOG_INCLUDE})

find_package(Threads REQUIRED)
