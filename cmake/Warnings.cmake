# Warnings are errors everywhere in this tree.
set(TESSRA_WARNINGS -Wall -Wextra -Werror -Wshadow -Wformat=2 -Wno-format-nonliteral)

# Common settings of the library's own object libraries.
function(tessra_object_library name)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${TESSRA_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
  # common/: the internal headers every subsystem shares (owners of OpenSSL objects and memory).
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/common)
  target_link_libraries(${name} PUBLIC OpenSSL::SSL OpenSSL::Crypto tessra::liblog Threads::Threads)
endfunction()

# tessra_subsystem(name): the object library `name` of the sources in ./src of the calling
# directory, with the service layer's internal headers in reach; nothing while it has no sources.
function(tessra_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  if(NOT sources)
    return()
  endif()
  tessra_object_library(${name} ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/qel_service/src)
endfunction()
