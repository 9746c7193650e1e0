# SPDX-License-Identifier: Apache-2.0
# The library's version, from the project version: a generated public header
# (tessra/tessra_version.h) and the version node of the exported names.
math(EXPR TESSRA_VERSION_NUMBER
  "(${PROJECT_VERSION_MAJOR} << 16) | (${PROJECT_VERSION_MINOR} << 8) | ${PROJECT_VERSION_PATCH}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/tessra_version.h.in
  ${PROJECT_BINARY_DIR}/include/tessra/tessra_version.h @ONLY)

# tessra_version_script(target exports_dir): link `target` with a version script that exports
# exactly the names of exports_dir/*.txt (one name per word, '#' starts a comment) under the
# version node TESSRA_<major>, and hides every other symbol.
function(tessra_version_script target exports_dir)
  file(GLOB lists CONFIGURE_DEPENDS ${exports_dir}/*.txt)
  set(names)
  foreach(list ${lists})
    file(STRINGS ${list} lines)
    foreach(line ${lines})
      string(REGEX REPLACE "#.*" "" line "${line}")
      string(REGEX MATCHALL "[^ \t]+" words "${line}")
      list(APPEND names ${words})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  list(JOIN names ";\n    " body)
  set(script ${PROJECT_BINARY_DIR}/tessra.map)
  file(CONFIGURE OUTPUT ${script} CONTENT
    "TESSRA_${PROJECT_VERSION_MAJOR} {\n  global:\n    ${body};\n  local:\n    *;\n};\n" @ONLY)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
