# OpenSSL 3 from Debian and the real Android log library (android-liblog-dev).
find_package(OpenSSL 3.0 REQUIRED)

find_path(TESSRA_LIBLOG_INCLUDE android/log.h PATHS /usr/include/android NO_DEFAULT_PATH REQUIRED)
find_library(TESSRA_LIBLOG log
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android NO_DEFAULT_PATH REQUIRED)
get_filename_component(TESSRA_LIBLOG_DIR ${TESSRA_LIBLOG} DIRECTORY)

add_library(tessra::liblog UNKNOWN IMPORTED)
set_target_properties(tessra::liblog PROPERTIES
  IMPORTED_LOCATION ${TESSRA_LIBLOG}
  INTERFACE_INCLUDE_DIRECTORIES ${TESSRA_LIBLOG_INCLUDE})

find_package(Threads REQUIRED)
