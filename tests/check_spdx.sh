#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# check_spdx.sh: every source file of the tree (C, C++, headers, scripts, CMake, templates, the
# Java server, the export lists, the Android and run scripts) names its licence in its first
# three lines; run in the source tree. Prints the files that do not and exits 1.
set -u
missing=$(git ls-files -co --exclude-standard -- '*.c' '*.cc' '*.h' '*.in' '*.sh' '*.cmake' \
  '*.java' '*.def' 'CMakeLists.txt' '*/CMakeLists.txt' 'tests/abi/exports/*.txt' Android.bp run \
  .ci/run | while read -r file; do
  [ -f "$file" ] || continue
  head -n 3 "$file" | grep -q 'SPDX-License-Identifier: Apache-2.0' || echo "$file"
done)
if [ -n "$missing" ]; then
  echo "no SPDX-License-Identifier line in:"
  echo "$missing"
  exit 1
fi
echo "every source file names its licence"
