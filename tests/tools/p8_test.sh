#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tessra-pki p8 end to end: keys wrapped by the tool open with `openssl pkcs8`, keys wrapped by
# `openssl pkcs8 -topk8` (new and old schemes) open with the tool, DER and PEM, a wrong password
# (exit 1), a file that is no key (exit 1), and usage errors (exit 2); the password never shows.
# usage: p8_test.sh TESSRA_PKI KEY_FIXTURE_DIR
. "$(dirname "$0")/tools_lib.sh"
PKI=$1
KEYS=$2
PASS=tessra-fixture-pass
PASS_FILE=$KEYS/pass.txt

# same_key A B: both files hold the same private key (compared as openssl's PKCS#8 DER).
same_key() {
  cmp -s <(openssl pkey -in "$1" -outform DER 2>/dev/null) <(openssl pkey -in "$2" -outform DER 2>/dev/null)
}
# no_password RUN: the password appears in neither output of a run.
no_password() { ! grep -q "$PASS" "$1.out" "$1.err"; }

for key in rsa2048.p8.der rsa2048.trad.der ec256.trad.der ed25519.p8.der rsa2048.key; do
  run_tool "$TMP/enc-$key" "$PKI" p8 encrypt "$KEYS/$key" "$TMP/$key.enc" --pass-file "$PASS_FILE"
  check "encrypt $key: exit 0" [ "$RC" -eq 0 ]
  check "encrypt $key: quiet" [ ! -s "$TMP/enc-$key.out" ]
  check "encrypt $key: no password shown" no_password "$TMP/enc-$key"
  check "encrypt $key: private file" [ "$(stat -c %a "$TMP/$key.enc")" = 600 ]
  case $key in *.der) form=DER ;; *) form=PEM ;; esac
  openssl pkcs8 -inform "$form" -in "$TMP/$key.enc" -passin "pass:$PASS" -out "$TMP/$key.ossl" 2>"$TMP/ossl.err"
  check "encrypt $key: openssl pkcs8 decrypts it ($form)" same_key "$TMP/$key.ossl" "$KEYS/$key"
  check "encrypt $key: the designed scheme" \
    has <(openssl asn1parse -inform "$form" -in "$TMP/$key.enc") 'pbeWithSHA1And3-KeyTripleDES-CBC'
  run_tool "$TMP/back-$key" "$PKI" p8 decrypt "$TMP/$key.enc" "$TMP/$key.back" --pass-file "$PASS_FILE"
  check "decrypt $key: exit 0" [ "$RC" -eq 0 ]
  check "decrypt $key: round trip" same_key "$TMP/$key.back" "$KEYS/$key"
done

# Keys encrypted by openssl, in DER and PEM, read by the tool (the password from the environment).
for scheme in "-v2 aes-256-cbc" "-v2 des3" "-v1 PBE-SHA1-3DES" \
  "-provider legacy -provider default -v1 PBE-SHA1-RC2-40" \
  "-provider legacy -provider default -v1 PBE-SHA1-RC4-128"; do
  for form in DER PEM; do
    name=$(echo "$scheme $form" | tr -c 'A-Za-z0-9\n' _)
    # shellcheck disable=SC2086
    openssl pkcs8 -topk8 -in "$KEYS/ec256.key" -outform "$form" -out "$TMP/$name.p8" \
      -passout "pass:$PASS" $scheme
    P8_PASS=$PASS run_tool "$TMP/dec-$name" "$PKI" p8 decrypt "$TMP/$name.p8" "$TMP/$name.key" \
      --pass-env P8_PASS
    check "decrypt openssl's $scheme ($form): exit 0" [ "$RC" -eq 0 ]
    check "decrypt openssl's $scheme ($form): the key" same_key "$TMP/$name.key" "$KEYS/ec256.key"
    check "decrypt $scheme ($form): no password" no_password "$TMP/dec-$name"
    P8_PASS=not-it run_tool "$TMP/wrong-$name" "$PKI" p8 decrypt "$TMP/$name.p8" "$TMP/$name.wrong" \
      --pass-env P8_PASS
    check "wrong password for $scheme ($form): exit 1" [ "$RC" -eq 1 ]
    check "wrong password for $scheme ($form): said so" has "$TMP/wrong-$name.err" 'wrong password'
    check "wrong password for $scheme ($form): no output file" [ ! -e "$TMP/$name.wrong" ]
  done
done

# PEM output is PEM.
run_tool "$TMP/pem" "$PKI" p8 decrypt "$TMP/rsa2048.key.enc" "$TMP/pem.key" --pass-file "$PASS_FILE"
check "PEM in, PEM out" has "$TMP/pem.key" '^-----BEGIN PRIVATE KEY-----$'

# The file says no: not a key, not encrypted, a plain key given to decrypt.
run_tool "$TMP/nokey" "$PKI" p8 encrypt "$KEYS/rsa2048.crt.der" "$TMP/nokey.out" --pass-file "$PASS_FILE"
check "a certificate is no key: exit 1" [ "$RC" -eq 1 ]
run_tool "$TMP/plain" "$PKI" p8 decrypt "$KEYS/rsa2048.p8.der" "$TMP/plain.out" --pass-file "$PASS_FILE"
check "a plain key does not decrypt: exit 1" [ "$RC" -eq 1 ]
run_tool "$TMP/pemenc" "$PKI" p8 encrypt "$TMP/rsa2048.key.enc" "$TMP/pemenc.out" --pass-file "$PASS_FILE"
check "an encrypted PEM key is not encrypted again: exit 1" [ "$RC" -eq 1 ]

# Usage errors: one line, exit 2.
printf '' >"$TMP/empty-pass"
usage() {  # usage NAME ARGS...: exit 2 with one line on stderr
  local name=$1
  shift
  run_tool "$TMP/usage" "$PKI" "$@"
  check "usage: $name: exit 2" [ "$RC" -eq 2 ]
  check "usage: $name: one line" [ "$(wc -l <"$TMP/usage.err")" -eq 1 ]
}
usage "no mode" p8
usage "unknown mode" p8 wrap "$KEYS/rsa2048.p8.der" "$TMP/x" --pass-file "$PASS_FILE"
usage "no OUT" p8 encrypt "$KEYS/rsa2048.p8.der" --pass-file "$PASS_FILE"
usage "one operand too many" p8 encrypt "$KEYS/rsa2048.p8.der" "$TMP/x" "$TMP/y" --pass-file "$PASS_FILE"
usage "no password" p8 encrypt "$KEYS/rsa2048.p8.der" "$TMP/x"
usage "two passwords" p8 encrypt "$KEYS/rsa2048.p8.der" "$TMP/x" --pass-file "$PASS_FILE" --pass-env HOME
usage "option without value" p8 encrypt "$KEYS/rsa2048.p8.der" "$TMP/x" --pass-file
usage "unknown option" p8 encrypt "$KEYS/rsa2048.p8.der" "$TMP/x" --pass "$PASS"
usage "empty password" p8 encrypt "$KEYS/rsa2048.p8.der" "$TMP/x" --pass-file "$TMP/empty-pass"
usage "missing variable" p8 encrypt "$KEYS/rsa2048.p8.der" "$TMP/x" --pass-env TESSRA_NO_SUCH_VAR
usage "unreadable input" p8 encrypt "$TMP/no-such-file" "$TMP/x" --pass-file "$PASS_FILE"
usage "unwritable output" p8 encrypt "$KEYS/rsa2048.p8.der" "$TMP/no-dir/x" --pass-file "$PASS_FILE"
check "usage: no password text in a message" no_password "$TMP/usage"

# The tools' one command-line form: --opt=value, "--" before an operand that begins with '-',
# and a usage error that names the option and what it allows.
run_tool "$TMP/eq" "$PKI" p8 encrypt "$KEYS/ec256.key" "$TMP/eq.enc" --pass-file="$PASS_FILE"
P8_PASS=$PASS run_tool "$TMP/eqb" "$PKI" p8 decrypt --pass-env=P8_PASS "$TMP/eq.enc" "$TMP/eq.key"
check "--pass-file=F and --pass-env=VAR: exit 0, the key back" eval \
  '[ "$RC" -eq 0 ] && same_key "$TMP/eq.key" "$KEYS/ec256.key"'
check "--pass-env=VAR: no password shown" no_password "$TMP/eqb"
cp "$KEYS/ec256.key" "$TMP/-dash.key"
(cd "$TMP" && ${TESSRA_TOOL_EMULATOR:-} "$PKI" p8 encrypt --pass-file "$PASS_FILE" -- -dash.key -dash.enc >dash.out 2>&1)
DASH_RC=$?
check "\"--\": IN and OUT that begin with '-'" eval '[ "$DASH_RC" -eq 0 ] &&
  openssl pkcs8 -in "$TMP/-dash.enc" -passin "pass:$PASS" -out "$TMP/dash.back" 2>/dev/null &&
  same_key "$TMP/dash.back" "$KEYS/ec256.key"'
usage_cases \
  "unknown option|$PKI p8 encrypt $KEYS/ec256.key $TMP/x --pass $PASS|^tessra-pki: unknown option --pass \(options: --pass-file, --pass-env, --help, -h\)$" \
  "an operand that begins with '-' without \"--\"|$PKI p8 encrypt -dash.key $TMP/x --pass-file $PASS_FILE|unknown option -dash.key \(options: --pass-file" \
  "--pass-file without its value|$PKI p8 encrypt $KEYS/ec256.key $TMP/x --pass-file|--pass-file needs a value \(a file whose first line is the password\)" \
  "--pass-env without its value|$PKI p8 decrypt $KEYS/ec256.key $TMP/x --pass-env|--pass-env needs a value \(the name of an environment variable" \
  "--help with a value|$PKI p8 --help=x|--help takes no value" \
  "two password options, one with =|$PKI p8 encrypt $KEYS/ec256.key $TMP/x --pass-env=HOME --pass-file $PASS_FILE|one of --pass-file, --pass-env only"
usage_cases "--pass=PASSWORD, no such option|$PKI p8 encrypt $KEYS/ec256.key $TMP/x --pass=$PASS|unknown option --pass \(options:"
check "usage: --pass=PASSWORD: the value is not printed" no_password "$TMP/usage-case"

run_tool "$TMP/help" "$PKI" p8 --help
check "p8 --help: exit 0" [ "$RC" -eq 0 ]
check "p8 --help: on stdout" has "$TMP/help.out" '^usage: tessra-pki p8 encrypt\|decrypt IN OUT'
run_tool "$TMP/main-help" "$PKI" --help
check "tessra-pki --help lists p8" has "$TMP/main-help.out" 'tessra-pki p8 encrypt\|decrypt IN OUT'

finish
