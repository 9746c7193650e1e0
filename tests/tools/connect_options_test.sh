#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# connect_options_test.sh TESSRA_CONNECT FIXTURES TESSRA_PKI: tessra-connect's command line and the parts of
# its report that concern a person at a terminal: --version, "--opt=value" and "--", one-line
# usage errors naming the bad option and what it allows, an encrypted key without a password
# (a message, never OpenSSL's terminal prompt), a CA file with no certificate in it, and the
# server's reply shown as text or as a hex dump.
. "$(dirname "$0")/tools_lib.sh"
CONNECT=$1
F=$2
PKI=$3

run_tool "$TMP/version" "$CONNECT" --version
check "--version: exit 0, the version" eval \
  '[ "$RC" -eq 0 ] && has "$TMP/version.out" "^tessra-connect [0-9]+\.[0-9]+\.[0-9]+ \(OpenSSL 3\.[0-9]+\.[0-9]+ .*\)$"'
# Both tools name the OpenSSL they run on: the engine of the build, whose CLI the tests run.
engine=$(openssl version | sed 's/ (Library:.*//')
run_tool "$TMP/pki_version" "$PKI" --version
check "--version of both tools names the engine ($engine)" eval \
  'grep -Fqx "tessra-connect $(cut -d" " -f2 "$TMP/version.out") ($engine)" "$TMP/version.out" &&
   grep -Eq "^tessra-pki [0-9.]+ \($engine\)$" "$TMP/pki_version.out"'

# -h as --help; the help names every option and warns about --pass.
run_tool "$TMP/h" "$CONNECT" -h
check "-h: exit 0, the usage on stdout" eval '[ "$RC" -eq 0 ] &&
  has "$TMP/h.out" "^usage: tessra-connect HOST PORT \[options\]$"'
check "--help: --pass-file and --pass-env, and a note on --pass" eval \
  'has "$TMP/h.out" "^  --pass-file F " && has "$TMP/h.out" "^  --pass-env VAR " &&
   has "$TMP/h.out" "process list"'

# --ciphers list: the interface's table, by the adapter's own answer for this build.
run_tool "$TMP/list" "$CONNECT" --ciphers list
check "--ciphers list: exit 0, every id 0 to 26" eval '[ "$RC" -eq 0 ] &&
  [ "$(grep -cE "^ ?[0-9]+  " "$TMP/list.out")" -eq 27 ]'
check "--ciphers list: AES128-SHA (18) accepted, RC4-MD5 (2) not in this build, 25 without a name" eval \
  'has "$TMP/list.out" "^18  AES128-SHA +accepted$" && has "$TMP/list.out" "^ 2  RC4-MD5 +not available$" &&
   has "$TMP/list.out" "^25  \(no name\)"'

# Usage errors: exit 2 and exactly one line that names the option and what it allows.
usage_cases \
  "unknown option|$CONNECT --bogus 127.0.0.1 1|^tessra-connect: unknown option --bogus \(options: --ca-file, .*--version\)$" \
  "bad value|$CONNECT --timeout=0 127.0.0.1 1|^tessra-connect: bad value \"0\" for --timeout \(allowed: 1 to 3600 seconds\)$" \
  "missing value|$CONNECT 127.0.0.1 1 --name|^tessra-connect: --name needs a value \(a host name\)$" \
  "value for a flag|$CONNECT --reuse=yes 127.0.0.1 1|^tessra-connect: --reuse takes no value$" \
  "bad port|$CONNECT 127.0.0.1 70000|^tessra-connect: bad PORT \"70000\" \(allowed: 1 to 65535\)$" \
  "no operands|$CONNECT --reuse|^tessra-connect: HOST and PORT are required \(usage: tessra-connect HOST PORT \[options\]\)$" \
  "too many operands|$CONNECT a 1 b|^tessra-connect: too many operands: b$" \
  "unknown cipher name|$CONNECT 127.0.0.1 1 --ciphers AES128-SHA,RC5-SHA|^tessra-connect: unknown cipher \"RC5-SHA\" \(an id 0 to 26 or a name" \
  "two password options|$CONNECT 127.0.0.1 1 --pass-env X --pass-file Y|give one of --pass-file, --pass-env, --pass only" \
  "--pass-file without --key|$CONNECT 127.0.0.1 1 --pass-file $F/server.pem|^tessra-connect: --pass-file needs --key$"

start_server "$TMP/server.log" openssl s_server -accept 127.0.0.1:PORT -rev \
  -cert "$F/server.pem" -key "$F/server.key" || exit 1
PORT=$SERVER_PORT

# "--opt=value" and "--" read as the spaced form.
run_tool "$TMP/eq" "$CONNECT" --ca-file="$F/ca.pem" --name=localhost --send=hello -- 127.0.0.1 "$PORT"
check "--opt=value and --: exit 0" [ "$RC" -eq 0 ]
check "the reply is shown as text" [ "$(field "$TMP/eq.out" reply)" = "olleh" ]

# Cipher names beside the ids, in any case.
run_tool "$TMP/names" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$F/ca.pem" --name localhost \
  --ciphers aes128-sha,19
check "--ciphers by name: AES128-SHA first" eval '[ "$RC" -eq 0 ] &&
  [ "$(field "$TMP/names.out" cipher)" = "AES128-SHA (TLS_RSA_WITH_AES_128_CBC_SHA)" ]'

# --show-chain: each certificate the server sent, as tessra-pki show prints it.
run_tool "$TMP/chain" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$F/ca.pem" --name localhost --show-chain
check "--show-chain: exit 0, one certificate" eval '[ "$RC" -eq 0 ] &&
  has "$TMP/chain.out" "^  chain 1 of 1 \(as the server sent it\)$" && ! has "$TMP/chain.out" "^  chain 2 "'
check "--show-chain: the fields tessra-pki show prints of the server's certificate" \
  diff <(${TESSRA_TOOL_EMULATOR:-} "$PKI" show "$F/server.pem" | sed -n '3,$p' | sed 's/^/  /') \
  <(sed -n '/^  chain 1 of 1/,$p' "$TMP/chain.out" | sed 1d | grep '^    ')

# --verbose: the library's lines, none empty.
run_tool "$TMP/verbose" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$F/ca.pem" --name localhost --verbose
check "--verbose: the library's lines on stderr, no empty line among them" eval '[ "$RC" -eq 0 ] &&
  [ "$(grep -c "" "$TMP/verbose.err")" -gt 10 ] && ! grep -q "^$" "$TMP/verbose.err" &&
  has "$TMP/verbose.err" "^AGPS_LIB_TRC V: sec_ssl_connect\(\)$"'

# The key's password from a file or the environment, as tessra-pki takes it.
printf 'example-pass\n' >"$TMP/pass.txt"
run_tool "$TMP/pf" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$F/ca.pem" --name localhost \
  --cert "$F/server.pem" --key "$F/server_enc.pem" --pass-file "$TMP/pass.txt"
check "--pass-file: the encrypted key loads" [ "$RC" -eq 0 ]
TESSRA_PASS=example-pass run_tool "$TMP/pe" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$F/ca.pem" \
  --name localhost --cert "$F/server.pem" --key "$F/server_enc.pem" --pass-env TESSRA_PASS
check "--pass-env: the encrypted key loads" [ "$RC" -eq 0 ]
check "a configured certificate no server asked for is not sent, and the report says so" \
  [ "$(field "$TMP/pe.out" 'client cert')" = "not requested by the server; none sent" ]
printf 'not-it\n' >"$TMP/wrong.txt"
run_tool "$TMP/pw" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$F/ca.pem" --name localhost \
  --cert "$F/server.pem" --key "$F/server_enc.pem" --pass-file "$TMP/wrong.txt"
check "--pass-file with a wrong password: exit 4" [ "$RC" -eq 4 ]
check "no password is ever printed" eval '! grep -q -e example-pass -e not-it "$TMP"/*.out "$TMP"/*.err'

# A reply that is no text is shown as a hex dump ("-rev" sends the bytes back reversed).
run_tool "$TMP/bin" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$F/ca.pem" --name localhost \
  --send $'ab\x01\x02'
check "a binary reply: exit 0" [ "$RC" -eq 0 ]
check "a binary reply is a hex dump" \
  [ "$(field "$TMP/bin.out" reply)" = "0000  02 01 62 61 0a                                   ..ba." ]

# An encrypted key and no --pass: a clear message and exit 4; no prompt on the terminal.
# (A prompt would wait for an answer: the time limit turns that into a failure.)
TESSRA_TOOL_EMULATOR="timeout 60 ${TESSRA_TOOL_EMULATOR:-}" run_tool "$TMP/enc" "$CONNECT" \
  127.0.0.1 "$PORT" --ca-file "$F/ca.pem" --cert "$F/server.pem" --key "$F/server_enc.pem" \
  </dev/null
check "encrypted key without --pass: exit 4" [ "$RC" -eq 4 ]
check "encrypted key without --pass: says to give it" \
  has "$TMP/enc.err" 'the key is encrypted: give its password with --pass-file or --pass-env$'
check "encrypted key without --pass: no prompt" \
  bash -c '! grep -qi "pass phrase" "$1" "$2"' _ "$TMP/enc.out" "$TMP/enc.err"

# A CA file with no certificate in it is a refused file (exit 4), not an untrusted server.
run_tool "$TMP/nocert" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$F/no_certificate.pem" --name localhost
check "a CA file without certificates: exit 4, says so" eval '[ "$RC" -eq 4 ] &&
  has "$TMP/nocert.err" "cannot use the CA file .*; the file holds no certificate$"'

finish
