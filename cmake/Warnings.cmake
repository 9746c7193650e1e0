# Warnings are errors everywhere in this tree.
set(TESSRA_WARNINGS -Wall -Wextra -Werror -Wshadow -Wformat=2 -Wno-format-nonliteral)

# Common settings of the library's own object libraries.
function(tessra_object_library name)
  add_library(${name} OBJECT ${ARGN})
  target_compile_options(${name} PRIVATE ${TESSRA_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC OpenSSL::SSL OpenSSL::Crypto tessra::liblog Threads::Threads)
endfunction()
