#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tessra-connect against real servers on loopback, with the certificates of the fixture set
# "tools" (tests/fixtures/recipes/tools.sh).
# usage: connect_test.sh openssl|gnutls|errors TESSRA_CONNECT FIXTURE_DIR
#   openssl  `openssl s_server`: report against what the server prints, resumption, wrong host
#            name, untrusted issuer, client certificates with encrypted keys
#   gnutls   `gnutls-serv` (another TLS implementation): the same report checks, echo, TLS 1.1
#   errors   unreachable port, bad files, bad arguments
. "$(dirname "$0")/tools_lib.sh"
in_private_network "$0" "$@"
KIND=$1
CONNECT=$2
P=$3

# server_lines LOG MARK PATTERN: waits (up to 3 s) until the server's log has a line matching
# PATTERN after line MARK, then prints the log from there.
server_lines() {
  for _ in $(seq 1 30); do
    if tail -n +$(($2 + 1)) "$1" | grep -Eq -- "$3"; then break; fi
    sleep 0.1
  done
  tail -n +$(($2 + 1)) "$1"
}
lines() { wc -l <"$1"; }
first_word() { cut -d' ' -f1; }
# would_blocked OUT: the first connection of the report met at least one would-block answer.
would_blocked() { [ "$(field "$1" transport | sed -E 's/.* ([0-9]+) would-block.*/\1/')" -gt 0 ]; }
no_password_shown() { ! grep -q secret-pass "$TMP"/*.out "$TMP"/*.err; }

openssl_server() {
  local LOG=$TMP/s_server.log
  start_server "$LOG" openssl s_server -accept 127.0.0.1:PORT -cert "$P/server.pem" \
    -key "$P/server.key" -rev || exit 1
  local PORT=$SERVER_PORT mark

  mark=$(lines "$LOG")
  run_tool "$TMP/good" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$P/ca.pem" --name localhost \
    --reuse --send hello
  local out=$TMP/good.out proto cipher seen
  proto=$(field "$out" protocol | first_word)
  cipher=$(field "$out" cipher | first_word)
  seen=$(server_lines "$LOG" "$mark" 'Ciphersuite:.*' | grep -E '^(Protocol version|Ciphersuite):')
  check "verified connection: exit 0" [ "$RC" -eq 0 ]
  check "protocol as the server printed it" grep -qx "Protocol version: $proto" <<<"$seen"
  check "cipher as the server printed it" grep -qx "Ciphersuite: $cipher" <<<"$seen"
  check "peer subject, in the certificate's order, in UTF-8" \
    [ "$(field "$out" peer)" = "O=Tessra Tëst, CN=localhost" ]
  check "chain words" [ "$(field "$out" warnings)" = "depth 0: 0x00000000, depth 1: 0x00000000" ]
  check "host name matched" [ "$(field "$out" 'host name')" = "localhost: matched" ]
  check "first session stored" [ "$(field "$out" session 1)" = "new, stored in the library's cache" ]
  check "--reuse resumes" [ "$(field "$out" session 2)" = "resumed from the library's cache" ]
  check "reply received" [ "$(field "$out" data)" = "sent 6 bytes, received 6 bytes" ]
  # Whether a read finds the server's reply already there is a matter of timing: on a loaded
  # machine every reply may be in before the tool reads. A transport that never answers
  # would-block fails every try; up to three more connections tell the two apart.
  local again=0
  while ! would_blocked "$out" && [ "$again" -lt 3 ]; do
    again=$((again + 1))
    run_tool "$TMP/again" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$P/ca.pem" --name localhost \
      --send hello
    out=$TMP/again.out
  done
  check "would-block path taken" would_blocked "$out"

  mark=$(lines "$LOG")
  run_tool "$TMP/aes" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$P/ca.pem" --name localhost \
    --ciphers 18
  seen=$(server_lines "$LOG" "$mark" 'Ciphersuite:.*')
  check "--ciphers 18: exit 0" [ "$RC" -eq 0 ]
  check "--ciphers 18: AES128-SHA on both sides" eval \
    '[ "$(field "$TMP/aes.out" cipher)" = "AES128-SHA (TLS_RSA_WITH_AES_128_CBC_SHA)" ] &&
     grep -qx "Ciphersuite: AES128-SHA" <<<"$seen"'
  check "--ciphers 18: suite number and codes" eval \
    '[ "$(field "$TMP/aes.out" "suite number")" = "47 (0x002F)" ] &&
     [ "$(field "$TMP/aes.out" codes)" = "enc 7 (AES-128), kx 1 (RSA), au 2 (RSA), mac 4 (SHA1)" ]'

  run_tool "$TMP/wrong_name" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$P/ca.pem" \
    --name wrong.example
  check "wrong --name: exit 1" [ "$RC" -eq 1 ]
  check "wrong --name: says why" eval 'has "$TMP/wrong_name.err" "certificate is not for \"wrong.example\"" &&
    has "$TMP/wrong_name.err" "depth 0: warnings 0x40000000 \(SEC_SSL_WARN_BAD_DOMAIN\)"'
  check "wrong --name: no data, no session" eval '! has "$TMP/wrong_name.out" "^  (data|session) "'

  run_tool "$TMP/untrusted" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$P/other_ca.pem" \
    --name localhost
  check "untrusted issuer: exit 1 and says why" eval '[ "$RC" -eq 1 ] &&
    has "$TMP/untrusted.err" "rejected \(SEC_SSL_ERR_CERT_VERIFY, result 4128\)" &&
    has "$TMP/untrusted.err" "issuer is not among the trusted CAs"'

  # A server that insists on a client certificate.
  LOG=$TMP/s_server_auth.log
  start_server "$LOG" openssl s_server -accept 127.0.0.1:PORT -cert "$P/server.pem" \
    -key "$P/server.key" -rev -Verify 1 -CAfile "$P/ca.pem" || exit 1
  PORT=$SERVER_PORT
  local key
  for key in client_enc.pem client_enc.der; do
    mark=$(lines "$LOG")
    run_tool "$TMP/auth_$key" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$P/ca.pem" \
      --name localhost --cert "$P/client.pem" --key "$P/$key" --pass secret-pass --send hi \
      --verbose
    seen=$(server_lines "$LOG" "$mark" 'Ciphersuite:.*')
    check "client certificate with $key: exit 0" [ "$RC" -eq 0 ]
    check "client certificate with $key: the server saw it" \
      grep -Eq "^(Peer certificate|subject=).*CN ?= ?client" <<<"$seen"
    check "client certificate with $key: the report says it was asked for and sent" \
      [ "$(field "$TMP/auth_$key.out" 'client cert')" = "requested by the server (1 CA name), one sent" ]
  done
  run_tool "$TMP/auth_none" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$P/ca.pem" --name localhost
  check "certificate demanded, none given: exit 1, says why" eval '[ "$RC" -eq 1 ] &&
    has "$TMP/auth_none.err" "asked for a client certificate and none was sent" &&
    has "$TMP/auth_none.err" "fatal alert"'
  # A server that asks for a client certificate but does without one.
  LOG=$TMP/s_server_ask.log
  start_server "$LOG" openssl s_server -accept 127.0.0.1:PORT -cert "$P/server.pem" \
    -key "$P/server.key" -rev -verify 1 -CAfile "$P/ca.pem" || exit 1
  run_tool "$TMP/ask_none" "$CONNECT" 127.0.0.1 "$SERVER_PORT" --ca-file "$P/ca.pem" --name localhost
  check "certificate asked for, none configured: exit 0, the report says none was sent" eval \
    '[ "$RC" -eq 0 ] && [ "$(field "$TMP/ask_none.out" "client cert")" = "requested by the server (1 CA name), none sent (none configured)" ]'
  run_tool "$TMP/ask_one" "$CONNECT" 127.0.0.1 "$SERVER_PORT" --ca-file "$P/ca.pem" --name localhost \
    --cert "$P/client.pem" --key "$P/client.key"
  check "certificate asked for and configured: the report says one was sent" eval \
    '[ "$RC" -eq 0 ] && [ "$(field "$TMP/ask_one.out" "client cert")" = "requested by the server (1 CA name), one sent" ]'
  check "the password is never printed, not even with --verbose" no_password_shown

  # TLS 1.3 on request: a full handshake whose tickets reach the library's cache, then one
  # resumed from a ticket. The server's trace shows the second ClientHello offer a ticket (the
  # first offers none) and the ServerHello take it (selected identity 0).
  LOG=$TMP/s_server13.log
  start_server "$LOG" openssl s_server -accept 127.0.0.1:PORT -cert "$P/server.pem" \
    -key "$P/server.key" -rev -tls1_3 -trace || exit 1
  run_tool "$TMP/tls13" "$CONNECT" 127.0.0.1 "$SERVER_PORT" --ca-file "$P/ca.pem" \
    --name localhost --tls13 --reuse
  check "--tls13 --reuse: exit 0" [ "$RC" -eq 0 ]
  check "--tls13: TLS 1.3 both times" eval \
    '[ "$(field "$TMP/tls13.out" protocol 1)" = "TLSv1.3 (version code 0, not TLS 1.0)" ] &&
     [ "$(field "$TMP/tls13.out" protocol 2)" = "TLSv1.3 (version code 0, not TLS 1.0)" ]'
  check "--tls13: a full handshake, its tickets stored" eval \
    '[ "$(field "$TMP/tls13.out" handshake 1 | first_word)" = "full," ] &&
     [ "$(field "$TMP/tls13.out" session 1)" = "new, its TLS 1.3 tickets stored in the library'"'"'s cache" ]'
  check "--tls13 --reuse: resumed from a stored ticket" eval \
    '[ "$(field "$TMP/tls13.out" handshake 2 | first_word)" = "abbreviated," ] &&
     [ "$(field "$TMP/tls13.out" session 2)" = "resumed from the library'"'"'s cache, from a stored TLS 1.3 ticket" ]'
  seen=$(server_lines "$LOG" 0 'extension_type=psk\(41\), length=2$')
  check "the server was offered one ticket, in the second ClientHello, and took it" eval \
    '[ "$(grep -c "extension_type=psk(41)" <<<"$seen")" -eq 2 ] &&
     grep -A1 "extension_type=psk(41), length=2$" <<<"$seen" | grep -q "0000 - 00 00 "'
  run_tool "$TMP/no_tls13" "$CONNECT" 127.0.0.1 "$SERVER_PORT" --ca-file "$P/ca.pem" \
    --name localhost
  check "a TLS 1.3-only server without --tls13: exit 1, result 4095" eval \
    '[ "$RC" -eq 1 ] && [ "$(field "$TMP/no_tls13.out" handshake)" = "failed (SEC_SSL_ERR_OPENSSL, result 4095)" ]'
}

# gnutls_matches STANDARD_NAME LOG: the registered suite name fits gnutls-serv's
# "- Key Exchange:", "- Cipher:" and "- MAC:" lines.
gnutls_matches() {
  local name=$1 kx cipher mac
  kx=$(sed -n 's/^- Key Exchange: //p' <<<"$2" | head -1)
  cipher=$(sed -n 's/^- Cipher: //p' <<<"$2" | head -1)
  mac=$(sed -n 's/^- MAC: //p' <<<"$2" | head -1)
  [[ $name == "TLS_${kx//-/_}_WITH_${cipher//-/_}_"* ]] || return 1
  [ "$mac" != SHA1 ] || [[ $name == *_SHA ]]
}

gnutls_server() {
  local LOG=$TMP/gnutls.log
  start_server "$LOG" gnutls-serv --echo --x509certfile "$P/server.pem" \
    --x509keyfile "$P/server.key" -p PORT -a || exit 1
  local PORT=$SERVER_PORT mark seen out=$TMP/good.out

  mark=$(lines "$LOG")
  run_tool "$TMP/good" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$P/ca.pem" --name localhost \
    --reuse --send "hello gnutls"
  seen=$(server_lines "$LOG" "$mark" 'resumed session')
  check "verified connection: exit 0" [ "$RC" -eq 0 ]
  check "protocol as the server printed it" \
    grep -qx -- "- Version: $(field "$out" protocol | first_word | sed 's/TLSv/TLS/')" <<<"$seen"
  check "cipher as the server printed it" \
    gnutls_matches "$(field "$out" cipher | sed -E 's/.*\((.*)\)/\1/')" "$seen"
  check "--reuse resumes on both sides" eval '[ "$(field "$out" session 2)" = "resumed from the library'"'"'s cache" ] &&
    grep -q "This is a resumed session" <<<"$seen"'
  check "echo" [ "$(grep -Ec '^  data +sent 13 bytes, received 13 bytes \(an exact echo\)$' "$out")" -eq 2 ]
  check "host name matched" [ "$(field "$out" 'host name')" = "localhost: matched" ]

  mark=$(lines "$LOG")
  run_tool "$TMP/aes" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$P/ca.pem" --name localhost \
    --ciphers 19,18 --send x
  seen=$(server_lines "$LOG" "$mark" '^- MAC:')
  check "--ciphers 19,18: exit 0" [ "$RC" -eq 0 ]
  check "--ciphers 19,18: the suite the server printed" \
    gnutls_matches "$(field "$TMP/aes.out" cipher | sed -E 's/.*\((.*)\)/\1/')" "$seen"
  check "--ciphers 19,18: an AES-CBC-SHA suite number" \
    grep -Eqx '(47 \(0x002F\)|53 \(0x0035\))' <<<"$(field "$TMP/aes.out" 'suite number')"

  mark=$(lines "$LOG")
  run_tool "$TMP/tls11" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$P/ca.pem" --name localhost \
    --tls-version 1 --send x
  seen=$(server_lines "$LOG" "$mark" '^- Version:')
  check "--tls-version 1: TLS 1.1 on both sides" eval '[ "$RC" -eq 0 ] &&
    [ "$(field "$TMP/tls11.out" protocol | first_word)" = TLSv1.1 ] &&
    grep -qx -- "- Version: TLS1.1" <<<"$seen"'

  run_tool "$TMP/wrong_name" "$CONNECT" 127.0.0.1 "$PORT" --ca-file "$P/ca.pem" \
    --name other.localhost
  check "wrong --name: exit 1 and says why" eval '[ "$RC" -eq 1 ] &&
    has "$TMP/wrong_name.err" "certificate is not for \"other.localhost\""'
}

errors() {
  local port
  port=$(free_port)
  run_tool "$TMP/refused" "$CONNECT" 127.0.0.1 "$port" --ca-file "$P/ca.pem"
  check "unreachable port: exit 3, says so" eval '[ "$RC" -eq 3 ] &&
    has "$TMP/refused.err" "^tessra-connect: cannot connect to 127.0.0.1 port $port \(127.0.0.1:$port: Connection refused\)$"'

  # Each bad file: the option, the exit code and what the message must say.
  local cases=(
    "missing CA file|2|--ca-file $TMP/nothing.pem|^tessra-connect: cannot read $TMP/nothing.pem: No such file or directory$"
    "CA file holding a key|4|--ca-file $P/server.key|cannot use the CA file .*: SEC_SSL_ERR_BAD_FILE, result 545 "
    "missing CA directory|2|--ca-dir $TMP/no-dir|cannot use the CA directory .*No such file or directory"
    "missing key file|2|--cert $P/client.pem --key $TMP/nothing.key|^tessra-connect: cannot read $TMP/nothing.key: No such file or directory$"
    "wrong password, PKCS#8 DER|4|--cert $P/client.pem --key $P/client_enc.der --pass wrong-pass|SEC_SSL_ERR_BAD_KEY, result 4102 \(wrong password"
    "wrong password, PEM|4|--cert $P/client.pem --key $P/client_enc.pem --pass wrong-pass|cannot use the key file .*: SEC_SSL_ERR_OPENSSL, result 4095 "
    "key that is not the certificate's|4|--cert $P/client.pem --key $P/server.key|cannot use the key file .*: SEC_SSL_ERR_OPENSSL, result 4095 "
    "certificate file holding a key|4|--cert $P/client.key --key $P/client.key|cannot use the certificate file .*: SEC_SSL_ERR_OPENSSL, result 4095 "
    "cipher id out of range|2|--ciphers 18,27|bad cipher id \"27\""
    "cipher list with no suite of this build|2|--ciphers 2|the cipher list was refused"
    "--cert without --key|2|--cert $P/client.pem|--cert and --key go together"
    "--pass without --key|2|--pass x|--pass needs --key"
    "unknown option|2|--bogus|unknown option --bogus"
  )
  local entry name code opts pattern
  for entry in "${cases[@]}"; do
    IFS='|' read -r name code opts pattern <<<"$entry"
    # shellcheck disable=SC2086 # the options are words
    run_tool "$TMP/case" "$CONNECT" 127.0.0.1 "$port" $opts
    check "$name: exit $code, says why" eval '[ "$RC" -eq "$code" ] && has "$TMP/case.err" "$pattern"'
    [ "$RC" -eq "$code" ] || cat "$TMP/case.err"
  done
  run_tool "$TMP/noport" "$CONNECT" 127.0.0.1
  check "no PORT: exit 2 and the usage in one line" eval '[ "$RC" -eq 2 ] &&
    has "$TMP/noport.err" "^tessra-connect: HOST and PORT are required \(usage: tessra-connect HOST PORT"'
}

case $KIND in
  openssl) openssl_server ;;
  gnutls) gnutls_server ;;
  errors) errors ;;
  *)
    echo "usage: $0 openssl|gnutls|errors TESSRA_CONNECT" >&2
    exit 2
    ;;
esac
finish
