# OpenSSL 3 from Debian and the real Android log library (android-liblog-dev).
find_package(OpenSSL 3.0 REQUIRED)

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

add_library(tessra::liblog UNKNOWN IMPORTED)
set_target_properties(tessra::liblog PROPERTIES
  IMPORTED_LOCATION ${TESSRA_LIBLOG}
  INTERFACE_INCLUDE_DIRECTORIES ${TESSRA_LIBLOG_INCLUDE})

find_package(Threads REQUIRED)
