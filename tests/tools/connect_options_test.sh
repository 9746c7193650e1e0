#!/usr/bin/env bash
# connect_options_test.sh TESSRA_CONNECT FIXTURES: tessra-connect's command line and the parts of
# its report that concern a person at a terminal: --version, "--opt=value" and "--", one-line
# usage errors naming the bad option and what it allows, an encrypted key without a password
# (a message, never OpenSSL's terminal prompt), a CA file with no certificate in it, and the
# server's reply shown as text or as a hex dump.
. "$(dirname "$0")/tools_lib.sh"
CONNECT=$1
F=$2

run_tool "$TMP/version" "$CONNECT" --version
check "--version: exit 0, the version" eval \
  '[ "$RC" -eq 0 ] && has "$TMP/version.out" "^tessra-connect [0-9]+\.[0-9]+\.[0-9]+$"'

# Usage errors: exit 2 and exactly one line that names the option and what it allows.
usage_cases \
  "unknown option|$CONNECT --bogus 127.0.0.1 1|^tessra-connect: unknown option --bogus \(options: --ca-file, .*--version\)$" \
  "bad value|$CONNECT --timeout=0 127.0.0.1 1|^tessra-connect: bad value \"0\" for --timeout \(allowed: 1 to 3600 seconds\)$" \
  "missing value|$CONNECT 127.0.0.1 1 --name|^tessra-connect: --name needs a value \(a host name\)$" \
  "value for a flag|$CONNECT --reuse=yes 127.0.0.1 1|^tessra-connect: --reuse takes no value$" \
  "bad port|$CONNECT 127.0.0.1 70000|^tessra-connect: bad PORT \"70000\" \(allowed: 1 to 65535\)$" \
  "no operands|$CONNECT --reuse|^tessra-connect: HOST and PORT are required \(usage: tessra-connect HOST PORT \[options\]\)$" \
  "too many operands|$CONNECT a 1 b|^tessra-connect: too many operands: b$"

start_server "$TMP/server.log" openssl s_server -accept 127.0.0.1:PORT -rev \
  -cert "$F/server.pem" -key "$F/server.key" || exit 1
PORT=$SERVER_PORT

# "--opt=value" and "--" read as the spaced form.
run_tool "$TMP/eq" "$CONNECT" --ca-file="$F/ca.pem" --name=localhost --send=hello -- 127.0.0.1 "$PORT"
check "--opt=value and --: exit 0" [ "$RC" -eq 0 ]
check "the reply is shown as text" [ "$(field "$TMP/eq.out" reply)" = "olleh" ]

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
