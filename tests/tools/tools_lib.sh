# SPDX-License-Identifier: Apache-2.0
# Helpers of the tools' test scripts (sourced). Everything happens in a temporary directory and
# on loopback; servers started here are killed on exit.

set -u
TMP=$(mktemp -d "${TMPDIR:-/tmp}/tessra-tools-test.XXXXXX")
SERVER_PIDS=()
cleanup() {
  for pid in "${SERVER_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PASSED=0
FAILED=0
pass() { PASSED=$((PASSED + 1)); echo "ok: $1"; }
fail() { FAILED=$((FAILED + 1)); echo "FAILED: $1"; }
# check NAME COMMAND...: one named check.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}
finish() {
  echo "$PASSED passed, $FAILED failed"
  [ "$FAILED" -eq 0 ]
}

# in_private_network re-runs the calling script in a network namespace of its own whose only
# interface is loopback, so that servers listening on every address are reachable from this
# machine only. Without the rights or the tools for it, the script runs where it is.
in_private_network() {
  if [ -z "${TESSRA_TOOLS_NETNS:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null &&
    unshare -n true 2>/dev/null; then
    TESSRA_TOOLS_NETNS=1 exec unshare -n sh -c 'ip link set lo up && exec bash "$0" "$@"' "$@"
  fi
}

# listening PORT: true when something listens on the TCP port (IPv4 or IPv6).
listening() {
  local hex
  hex=$(printf '%04X' "$1")
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v p=":$hex" \
    '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }'
}

# free_port prints a TCP port on which nothing listens.
free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if ! listening "$port"; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# start_server LOG COMMAND... (the command contains the word PORT, replaced by a free port):
# starts the server, waits until it listens, sets SERVER_PORT and SERVER_PID. Retries on
# another port when the server dies (its port was taken in between).
start_server() {
  local log=$1
  shift
  for _ in 1 2 3 4 5; do
    local port args=()
    port=$(free_port) || return 1
    for a in "$@"; do args+=("${a//PORT/$port}"); done
    stdbuf -oL -eL "${args[@]}" </dev/null >"$log" 2>&1 &
    local pid=$!
    SERVER_PIDS+=("$pid")
    for _ in $(seq 1 100); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if listening "$port"; then
        SERVER_PORT=$port
        SERVER_PID=$pid
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null
  done
  echo "cannot start: $*" >&2
  cat "$log" >&2
  return 1
}

# run_tool OUT COMMAND...: runs the command with stdout in OUT.out and stderr in OUT.err; sets RC.
run_tool() {
  local out=$1
  shift
  # A cross-built tool runs through the target's emulator (TESSRA_TOOL_EMULATOR, space-separated).
  # shellcheck disable=SC2086
  ${TESSRA_TOOL_EMULATOR:-} "$@" >"$out.out" 2>"$out.err"
  RC=$?
  # In the sanitizer build a report would hide behind an expected failure's exit code.
  if grep -Eq 'Sanitizer|runtime error:' "$out.err"; then
    fail "no sanitizer report from: $*"
    cat "$out.err"
  fi
}

# has FILE PATTERN: the file has a line matching the extended regular expression.
has() { grep -Eq -- "$2" "$1"; }
# field FILE LABEL [N]: the value of the N-th (default first) report line with that label.
field() {
  grep -E "^  $2 +" "$1" | sed -n "${3:-1}p" | sed -E "s/^  $2 +//"
}

# usage_cases "NAME|COMMAND WORDS|PATTERN"...: each command (split into words at spaces) is a
# usage error: exit 2 and one line on stderr that matches PATTERN.
usage_cases() {
  local entry name words pattern
  for entry in "$@"; do
    IFS='|' read -r name words pattern <<<"$entry"
    # shellcheck disable=SC2086 # the command is words
    run_tool "$TMP/usage-case" $words
    check "usage: $name: exit 2, one line that says so" eval '[ "$RC" -eq 2 ] &&
      [ "$(wc -l <"$TMP/usage-case.err")" -eq 1 ] && has "$TMP/usage-case.err" "$pattern"'
  done
}
