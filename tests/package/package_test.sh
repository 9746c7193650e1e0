#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# package_test.sh BUILD SOURCE CC CMAKE [OPENSSL_ROOT]: installs BUILD into a temporary prefix,
# checks the installed library's dynamic section and symbol versions, and builds and runs two
# consumers outside the tree, through find_package(tessra CONFIG) and through pkg-config; each
# must load the installed library, not the build tree's, and the OpenSSL it was built on.
# OPENSSL_ROOT is the prefix of an engine of its own (empty for the system's), which a consumer
# names as integrators do: OPENSSL_ROOT_DIR for CMake, PKG_CONFIG_PATH for pkg-config.
here=$(dirname "$0")
# shellcheck source=../tools/tools_lib.sh
. "$here/../tools/tools_lib.sh"
build=$1
source=$2
cc=$3
cmake=$4
openssl_root=${5:-}
prefix=$TMP/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$TMP/install.log" 2>&1
check "the build installs" [ $? -eq 0 ] || cat "$TMP/install.log"
lib=$(find "$prefix" -name 'libtessra.so*' -type f | head -n 1)
check "the library is installed" [ -n "$lib" ]
check "the test-flavour library is not installed" \
  [ -z "$(find "$prefix" -name 'libtessra_testroot*')" ]
for header in sec_ssl.h pki.h qel_debug.h tessra.h tessra_version.h; do
  check "header $header is installed under include/tessra" [ -f "$prefix/include/tessra/$header" ]
done
for tool in tessra-connect tessra-pki tessra-demo; do
  check "tool $tool is installed" [ -x "$prefix/bin/$tool" ]
done

dynamic=$(readelf -d "$lib")
check "the library names itself libtessra.so" \
  grep -Eq 'SONAME.*\[libtessra\.so(\.[0-9]+)?\]' <<<"$dynamic"
# names_tree: standard input names the source or build tree: one of them alone, or a path in it,
# as a word of the text (run paths are ':'-separated). A directory that only begins with the same
# characters (an OpenSSL in /tmp/x-cache beside a clone in /tmp/x) is no path of the tree.
names_tree() {
  tr ':' '\n' | grep -Eq -e "(^|[^[:alnum:]_.-])($(re "$build")|$(re "$source"))(/|$|[^[:alnum:]_.-])"
}
re() { sed 's/[][\.*^$+?(){}|/]/\\&/g' <<<"$1"; }
runpath=$(grep -E 'RUNPATH|RPATH' <<<"$dynamic" || true)
no_tree_runpath() { ! names_tree <<<"$runpath"; }
check "no run path of the build tree in the installed library" no_tree_runpath
# no_build_paths FILE: FILE holds no path of the source or build tree (file names, debug
# information, run paths).
no_build_paths() { ! strings -a "$1" | names_tree; }
check "no path of the source or build tree in the installed library" no_build_paths "$lib"
for tool in tessra-connect tessra-pki tessra-demo; do
  check "no path of the source or build tree in $tool" no_build_paths "$prefix/bin/$tool"
done
check "the exported names carry the version node" \
  grep -Eq 'Name: TESSRA_[0-9]+' <<<"$(readelf -V "$lib")"
check "an unlisted internal name is not exported" \
  bash -c '! nm -D --defined-only "$1" | grep -q " _Z"' _ "$lib"
run_tool "$TMP/installed-tool" "$prefix/bin/tessra-pki" --version
check "an installed tool runs from the prefix" [ "$RC" -eq 0 ]

# A CMake project of the integrator's.
"$cmake" -S "$here/cmake_consumer" -B "$TMP/cmake_consumer" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$(dirname "$lib")" \
  ${openssl_root:+-DOPENSSL_ROOT_DIR="$openssl_root"} \
  >"$TMP/cmake_consumer.log" 2>&1 &&
  "$cmake" --build "$TMP/cmake_consumer" >>"$TMP/cmake_consumer.log" 2>&1
check "find_package(tessra CONFIG) builds a consumer" [ $? -eq 0 ] || cat "$TMP/cmake_consumer.log"
run_tool "$TMP/cmake_run" "$TMP/cmake_consumer/consumer"
check "the CMake consumer runs" [ "$RC" -eq 0 ]
check "the CMake consumer loads the installed library" \
  has "$TMP/cmake_run.out" "^library $prefix/"
# loads_its_engine OUT: the consumer's process runs the OpenSSL the library was built on.
loads_its_engine() {
  local loaded built
  loaded=$(sed -n 's/^openssl //p' "$1")
  built=$(sed -n 's/^built on //p' "$1")
  [ -n "$built" ] && [ "$loaded" = "$built" ]
}
check "the CMake consumer loads the OpenSSL the library was built on" \
  loads_its_engine "$TMP/cmake_run.out"

# A Makefile-style build with pkg-config, as the README's recipe has it: the run path from the
# .pc file's libdir.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name tessra.pc | head -n 1)")
[ -n "$openssl_root" ] && PKG_CONFIG_PATH=$PKG_CONFIG_PATH:$openssl_root/lib/pkgconfig
flags=$(pkg-config --cflags --libs tessra)
check "pkg-config knows tessra" [ -n "$flags" ]
# shellcheck disable=SC2086
"$cc" "$here/consumer.c" -o "$TMP/pc_consumer" $flags -ldl \
  -Wl,-rpath,"$(pkg-config --variable=libdir tessra)" \
  >"$TMP/pc_consumer.log" 2>&1
check "pkg-config --cflags --libs builds a consumer" [ $? -eq 0 ] || cat "$TMP/pc_consumer.log"
run_tool "$TMP/pc_run" "$TMP/pc_consumer"
check "the pkg-config consumer runs" [ "$RC" -eq 0 ]
check "the pkg-config consumer loads the installed library" has "$TMP/pc_run.out" "^library $prefix/"
check "the pkg-config consumer loads the OpenSSL the library was built on" \
  loads_its_engine "$TMP/pc_run.out"
check "pkg-config gives the version" \
  [ "$(pkg-config --modversion tessra)" = "$(sed -n 's/^version //p' "$TMP/pc_run.out")" ]

finish
