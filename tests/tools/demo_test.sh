#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tessra-demo end to end: exit 0, every line of the report, and no temporary file left behind.
# usage: demo_test.sh TESSRA_DEMO
. "$(dirname "$0")/tools_lib.sh"
DEMO=$1

mkdir -p "$TMP/demo-tmp"
TMPDIR=$TMP/demo-tmp run_tool "$TMP/demo" "$DEMO"
OUT=$TMP/demo.out
check "exit 0" [ "$RC" -eq 0 ]
check "two connections reported" [ "$(grep -c '^connection [12] to 127.0.0.1:' "$OUT")" -eq 2 ]
check "full handshake, then an abbreviated one" \
  [ "$(field "$OUT" handshake 1 | cut -d, -f1)/$(field "$OUT" handshake 2 | cut -d, -f1)" = full/abbreviated ]
check "protocol" has "$OUT" '^  protocol +TLSv1\.2 \(version code 0, not TLS 1\.0\)$'
check "cipher named" has "$OUT" '^  cipher +[A-Z0-9-]+ \(TLS_[A-Z0-9_]+\)$'
check "suite number" has "$OUT" '^  suite number +([0-9]+ \(0x[0-9A-F]{4}\)|65535 \(not among)'
check "algorithm codes" has "$OUT" '^  codes +enc [0-9]+ \([^)]+\), kx [0-9]+ \([^)]+\), au 2 \(RSA\), mac [0-9]+'
check "peer subject, in the certificate's order" [ "$(field "$OUT" peer 1)" = "O=Tessra Demo, CN=localhost" ]
check "issuer" [ "$(field "$OUT" issuer 1)" = "O=Tessra Demo, CN=Tessra Demo CA" ]
check "no client certificate asked for" [ "$(field "$OUT" 'client cert' 1)" = "not requested by the server" ]
check "a word per depth of the chain" \
  [ "$(field "$OUT" warnings 1)" = "depth 0: 0x00000000, depth 1: 0x00000000" ]
check "host name matched" [ "$(field "$OUT" 'host name' 1)" = "localhost: matched" ]
check "first session stored" [ "$(field "$OUT" session 1)" = "new, stored in the library's cache" ]
check "second session resumed" [ "$(field "$OUT" session 2)" = "resumed from the library's cache" ]
check "bytes echoed both times" \
  [ "$(grep -Ec '^  data +sent 34 bytes, received 34 bytes \(an exact echo\)$' "$OUT")" -eq 2 ]
# would_blocks FILE: the would-block answers of both connections of a report, added up.
would_blocks() {
  field "$1" transport 1 | sed -E 's/.* ([0-9]+) would-block.*/\1/'
  field "$1" transport 2 | sed -E 's/.* ([0-9]+) would-block.*/\1/'
}
# On a loaded machine the server's bytes can be there before every read of a run; a transport that
# never says would-block fails every try.
seen=$(would_blocks "$OUT" | awk '{ n += $1 } END { print n + 0 }')
for _ in 1 2 3; do
  [ "$seen" -gt 0 ] && break
  TMPDIR=$TMP/demo-tmp run_tool "$TMP/again" "$DEMO"
  seen=$(would_blocks "$TMP/again.out" | awk '{ n += $1 } END { print n + 0 }')
done
check "the transport said would-block" [ "$seen" -gt 0 ]
check "verdict" has "$OUT" '^result: ok, every check held'
check "nothing on stderr" [ ! -s "$TMP/demo.err" ]
check "temporary files removed" [ -z "$(ls -A "$TMP/demo-tmp")" ]

run_tool "$TMP/usage" "$DEMO" --bogus
check "unknown argument: exit 2, one line naming it and the options" eval '[ "$RC" -eq 2 ] &&
  [ "$(wc -l <"$TMP/usage.err")" -eq 1 ] &&
  has "$TMP/usage.err" "^tessra-demo: unknown option --bogus \(options: --verbose, --help, -h, --version\)$"'
run_tool "$TMP/version" "$DEMO" --version
check "--version: exit 0, the version" has "$TMP/version.out" "^tessra-demo [0-9]+\.[0-9]+\.[0-9]+ \(OpenSSL 3\.[0-9]+\.[0-9]+ .*\)$"
run_tool "$TMP/help" "$DEMO" -h
check "-h: exit 0, the usage" eval '[ "$RC" -eq 0 ] && has "$TMP/help.out" "^usage: tessra-demo "'
usage_cases "an operand|$DEMO extra|^tessra-demo: takes no operands: extra$"

[ "$FAILED" -eq 0 ] || { echo "--- report"; cat "$OUT"; cat "$TMP/demo.err"; }
finish
