#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# callback_client_test.sh CLIENT FIXTURES [valgrind]: the example client against openssl s_server
# on 127.0.0.1, with the 41-byte H-SLP name of a location server as the name the certificate
# must carry and as part of the peer identity (the name is sent as the server name and never
# looked up): a full handshake, a resumed one from the library's cache, a request and its reply
# on each, a clean shutdown, and would-block answers from the non-blocking socket along the way.
# With "valgrind" the client runs under valgrind's leak checker.
here=$(dirname "$0")
# shellcheck source=../tools/tools_lib.sh
. "$here/../tools/tools_lib.sh"
client=$1
fixtures=$2
wrap=()
if [ "${3:-}" = valgrind ]; then
  wrap=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect)
fi

hslp=h-slp.mnc001.mcc310.pub.3gppnetwork.org
# The server presents the H-SLP certificate only to a client that sent the H-SLP name as its
# server name, and its localhost certificate to any other.
start_server "$TMP/server.log" openssl s_server -accept 127.0.0.1:PORT -www -quiet \
  -cert "$fixtures/server.pem" -key "$fixtures/server.key" \
  -servername "$hslp" -cert2 "$fixtures/hslp.pem" -key2 "$fixtures/server.key" || exit 1

run_tool "$TMP/run" "${wrap[@]}" "$client" 127.0.0.1 "$SERVER_PORT" "$fixtures/ca.pem" "$hslp"
check "the client exits 0" [ "$RC" -eq 0 ]
check "first handshake is full" has "$TMP/run.out" '^connection 1: handshake full$'
check "second handshake resumes" has "$TMP/run.out" \
  "^connection 2: handshake resumed from the library's cache$"
check "each connection gets the server's reply" \
  [ "$(grep -c '^HTTP/1.0 200 ok' "$TMP/run.out")" -eq 2 ]
check "both shutdowns are clean" [ "$(grep -c 'shutdown clean' "$TMP/run.out")" -eq 2 ]
# Under valgrind the client is slow enough that the server's bytes are always there already; on a
# loaded machine a plain run can find them there too, so up to three more runs are tried (a
# transport that never says would-block fails every try).
if [ ${#wrap[@]} -eq 0 ]; then
  blocked() { grep -Eq '^connection [12]: shutdown clean, [1-9][0-9]* would-block answers$' "$1"; }
  seen=$TMP/run.out
  for _ in 1 2 3; do
    blocked "$seen" && break
    run_tool "$TMP/again" "$client" 127.0.0.1 "$SERVER_PORT" "$fixtures/ca.pem" "$hslp"
    seen=$TMP/again.out
  done
  check "the socket said would-block" blocked "$seen"
fi

# A server whose certificate is not for the name: the handshake is refused, exit 1.
run_tool "$TMP/wrong" "${wrap[@]}" "$client" 127.0.0.1 "$SERVER_PORT" "$fixtures/ca.pem" \
  wrong.example
check "a wrong host name fails the handshake" [ "$RC" -eq 1 ]
check "and says why" has "$TMP/wrong.err" 'handshake failed \(code 4128, warnings 0x40000000\)'
check "by the names of the code and the bit" eval \
  'has "$TMP/wrong.err" "^  SEC_SSL_ERR_CERT_VERIFY: the peer.s certificate failed verification$" &&
   has "$TMP/wrong.err" "^  depth 0: SEC_SSL_WARN_BAD_DOMAIN$"'

# A client that names localhost matches no -servername and gets the localhost certificate: the
# runs above got the H-SLP certificate through the server name they sent.
run_tool "$TMP/localhost" "${wrap[@]}" "$client" 127.0.0.1 "$SERVER_PORT" "$fixtures/ca.pem" \
  localhost
check "localhost gets the other certificate" [ "$RC" -eq 0 ]

# Bad arguments: a usage error, nothing connected.
run_tool "$TMP/port" "${wrap[@]}" "$client" 127.0.0.1 70000 "$fixtures/ca.pem" "$hslp"
check "a port out of range is a usage error" eval '[ "$RC" -eq 2 ] && has "$TMP/port.err" "bad PORT 70000"'

finish
