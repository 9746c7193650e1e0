#!/usr/bin/env bash
# callback_client_test.sh CLIENT FIXTURES [valgrind]: the example client against openssl s_server
# on loopback: a full handshake, a resumed one from the library's cache, a request and its reply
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

start_server "$TMP/server.log" openssl s_server -accept 127.0.0.1:PORT -www -quiet \
  -cert "$fixtures/server.pem" -key "$fixtures/server.key" || exit 1

run_tool "$TMP/run" "${wrap[@]}" "$client" 127.0.0.1 "$SERVER_PORT" "$fixtures/ca.pem" localhost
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
    run_tool "$TMP/again" "$client" 127.0.0.1 "$SERVER_PORT" "$fixtures/ca.pem" localhost
    seen=$TMP/again.out
  done
  check "the socket said would-block" blocked "$seen"
fi

# A server whose certificate is not for the name: the handshake is refused, exit 1.
run_tool "$TMP/wrong" "${wrap[@]}" "$client" 127.0.0.1 "$SERVER_PORT" "$fixtures/ca.pem" \
  wrong.example
check "a wrong host name fails the handshake" [ "$RC" -eq 1 ]
check "and says why" has "$TMP/wrong.err" 'handshake failed \(code 4128, warnings 0x40000000\)'

finish
