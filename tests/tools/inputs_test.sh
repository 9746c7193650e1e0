#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# inputs_test.sh TESSRA_PKI TESSRA_CONNECT FIXTURE_ROOT: every option of both tools that reads a
# file, given a directory, a missing file and an empty file (exit 2, one line naming the file, no
# abort), and given "-" (the file's bytes from standard input, the command doing its work).
# FIXTURE_ROOT holds the fixture sets (validate, pkcs12, keys, tools).
. "$(dirname "$0")/tools_lib.sh"
in_private_network "$0" "$@"
PKI=$1
CONNECT=$2
FX=$3
V=$FX/validate
P12=$FX/pkcs12
K=$FX/keys
T=$FX/tools

mkdir -p "$TMP/a-directory" "$TMP/bundle-dir" "$TMP/link-dir"
: >"$TMP/empty-file"
cat "$V/root.crl" "$V/int1.crl" >"$TMP/crls.pem"

# The server for tessra-connect's cases: it asks for a client certificate and needs one.
start_server "$TMP/server.log" openssl s_server -accept 127.0.0.1:PORT -cert "$T/server.pem" \
  -key "$T/server.key" -Verify 1 -CAfile "$T/ca.pem" -rev || exit 1
SPORT=$SERVER_PORT
CONNECT_TO=(127.0.0.1 "$SPORT" --name localhost)

# Each case: "NAME|STDIN|COMMAND WORDS", where @ stands for the file the case is about and STDIN
# is what "-" reads when @ is "-". With "-" the command must succeed (exit 0).
cases=(
  "show FILE|$V/leaf3.pem|$PKI show @"
  "show --pass-file|$P12/password.txt|$PKI show $P12/openssl_default.p12 --pass-file @"
  "verify CERT|$V/leaf3.pem|$PKI verify @ --trusted $V/root.pem --untrusted $V/int1.pem"
  "verify --trusted|$V/root.pem|$PKI verify $V/leaf3.pem --trusted @ --untrusted $V/int1.pem"
  "verify --untrusted|$V/int1.pem|$PKI verify $V/leaf3.pem --trusted $V/root.pem --untrusted @"
  "verify --crl|$TMP/crls.pem|$PKI verify $V/leaf3.pem --trusted $V/root.pem --untrusted $V/int1.pem --crl @"
  "p8 encrypt IN|$K/ec256.key|$PKI p8 encrypt @ $TMP/p8-out.enc --pass-file $K/pass.txt"
  "p8 decrypt IN|$K/ec256.aes256.p8|$PKI p8 decrypt @ $TMP/p8-out.key --pass-file $K/pass.txt"
  "p8 --pass-file|$K/pass.txt|$PKI p8 encrypt $K/ec256.key $TMP/p8-pass.enc --pass-file @"
  "link CERTFILE||$PKI link @ $TMP/link-dir"
  "rehash --from-bundle|$V/root.pem|$PKI rehash $TMP/bundle-dir --from-bundle @"
  "connect --ca-file|$T/ca.pem|$CONNECT ${CONNECT_TO[*]} --ca-file @ --cert $T/client.pem --key $T/client.key"
  "connect --cert|$T/client.pem|$CONNECT ${CONNECT_TO[*]} --ca-file $T/ca.pem --cert @ --key $T/client.key"
  "connect --key|$T/client_enc.der|$CONNECT ${CONNECT_TO[*]} --ca-file $T/ca.pem --cert $T/client.pem --key @ --pass-env TESSRA_KEY_PASS"
  "connect --pass-file|$TMP/key-pass.txt|$CONNECT ${CONNECT_TO[*]} --ca-file $T/ca.pem --cert $T/client.pem --key $T/client_enc.pem --pass-file @"
)
printf 'secret-pass\n' >"$TMP/key-pass.txt"
export TESSRA_KEY_PASS=secret-pass

# run_case OUT WORDS FILE [STDIN]: the case's command with @ replaced by FILE.
run_case() {
  local out=$1 words=$2 file=$3 input=${4:-/dev/null}
  # shellcheck disable=SC2086 # the command is words
  set -- ${words//@/$file}
  ${TESSRA_TOOL_EMULATOR:-} "$@" <"$input" >"$out.out" 2>"$out.err"
  RC=$?
}

for entry in "${cases[@]}"; do
  IFS='|' read -r name input words <<<"$entry"
  for kind in a-directory missing-file empty-file; do
    file=$TMP/$kind
    run_case "$TMP/case" "$words" "$file"
    check "$name, $kind: exit 2, one line naming the file, no abort" eval '[ "$RC" -eq 2 ] &&
      [ "$(wc -l <"$TMP/case.err")" -eq 1 ] && has "$TMP/case.err" "cannot read $file: " &&
      ! has "$TMP/case.err" "terminate called|Aborted"'
    [ "$RC" -eq 2 ] || { echo "  exit $RC"; cat "$TMP/case.err"; }
  done
  has "$TMP/case.err" "cannot read $TMP/empty-file: the file is empty$" ||
    fail "$name: an empty file is called empty"
  [ -n "$input" ] || continue
  run_case "$TMP/stdin" "$words" - "$input"
  check "$name, \"-\": read from standard input, exit 0" [ "$RC" -eq 0 ]
  [ "$RC" -eq 0 ] || cat "$TMP/stdin.out" "$TMP/stdin.err"
done

# The work really was done on what came in.
run_case "$TMP/v-stdin" "$PKI verify @ --trusted $V/root.pem --untrusted $V/int1.pem" - "$V/leaf3.pem"
check "verify -: the path of the certificate read from standard input" \
  has "$TMP/v-stdin.out" "^  depth 0: O=Tessra, CN=Validate Leaf 3$|^  depth 0: CN=Validate Leaf 3, O=Tessra$"
run_case "$TMP/c-stdin" "$CONNECT ${CONNECT_TO[*]} --ca-file @ --cert $T/client.pem --key $T/client.key" - "$T/ca.pem"
check "connect --ca-file -: the trust line names standard input" \
  has "$TMP/c-stdin.out" "^trust: standard input$"
check "connect: a certificate the server asked for was sent" \
  [ "$(field "$TMP/c-stdin.out" 'client cert')" = "requested by the server (1 CA name), one sent" ]
openssl pkey -in "$TMP/p8-out.key" -outform DER -out "$TMP/p8-out.der" 2>/dev/null
check "p8 decrypt -: the key of the file read from standard input" \
  cmp -s "$TMP/p8-out.der" <(openssl pkey -in "$K/ec256.key" -outform DER)
run_case "$TMP/link-stdin" "$PKI link @ $TMP/link-dir" -
check "link -: a link names a path, which standard input has not: exit 2, says so" eval \
  '[ "$RC" -eq 2 ] && has "$TMP/link-stdin.err" "standard input has none"'

# Standard input is read once: two options that both name it are refused, in one line.
run_case "$TMP/twice" "$PKI verify @ --trusted @" - "$V/root.pem"
check "\"-\" for two options: exit 2, one line" eval '[ "$RC" -eq 2 ] &&
  [ "$(wc -l <"$TMP/twice.err")" -eq 1 ] && has "$TMP/twice.err" "standard input was read already"'

# A garbage file is bad input in the same way for every subcommand: exit 1.
printf 'neither PEM nor DER\n' >"$TMP/garbage"
for words in "$PKI show @" "$PKI verify @" "$PKI verify $V/leaf3.pem --trusted @" \
  "$PKI verify $V/leaf3.pem --trusted $V/root.pem --crl @" \
  "$PKI p8 encrypt @ $TMP/g.out --pass-file $K/pass.txt" "$PKI link @ $TMP/link-dir" \
  "$PKI rehash $TMP/bundle-dir --from-bundle @"; do
  run_case "$TMP/garbage-case" "$words" "$TMP/garbage"
  check "a garbage file: exit 1 ($words)" eval '[ "$RC" -eq 1 ] &&
    [ "$(wc -l <"$TMP/garbage-case.err")" -eq 1 ]'
done

finish
