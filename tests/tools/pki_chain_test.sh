#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# tessra-pki verify, rehash and link over the "validate" fixture chains and Debian's CA
# certificates, and tessra-connect --ca-dir through a directory that rehash made.
# usage: pki_chain_test.sh verify|rehash|link|connect TESSRA_PKI FIXTURES [TESSRA_CONNECT]
. "$(dirname "$0")/tools_lib.sh"
KIND=$1
PKI=$2
F=$3
CONNECT=${4:-}
[ "$KIND" = connect ] && in_private_network "$0" "$@"
DEBIAN_CAS=/usr/share/ca-certificates/mozilla

old_hash() { openssl x509 -noout -subject_hash_old -in "$1"; }
new_hash() { openssl x509 -noout -subject_hash -in "$1"; }

verify_cmd() {
  run_tool "$TMP/v" "$PKI" verify "$F/leaf4.pem" --trusted "$F/root.pem" --untrusted "$F/int1.der" \
    --untrusted "$F/int2.pem"
  check "valid chain of four: exit 0" [ "$RC" -eq 0 ]
  check "valid chain: the path with subjects and words, and the verdict" diff - "$TMP/v.out" <<'EOF'
path: 4 certificates
  depth 0: CN=Validate Leaf 4, O=Tessra
    warnings 0x00000000 (none)
  depth 1: CN=Validate Int 2, O=Tessra
    warnings 0x00000000 (none)
  depth 2: CN=Validate Int 1, O=Tessra
    warnings 0x00000000 (none)
  depth 3: CN=Validate Root, O=Tessra
    warnings 0x00000000 (none)
verdict: valid (result 0, warnings 0x00000000: none)
EOF

  # Each invalid chain: exit 1, its designed word at its depth, and openssl verify agrees.
  local cases=(
    "expired intermediate|leaf_int_expired.der|--trusted $F/root.pem --untrusted $F/int_expired.pem|depth 1|0x00000010 \(PKI_VALIDATE_WARN_VALIDITY\)"
    "root not yet valid|leaf_root_future.pem|--trusted $F/root_future.pem --untrusted $F/int_root_future.pem|depth 2|0x00000010"
    "CA:FALSE intermediate|leaf_noca.pem|--trusted $F/root.pem --untrusted $F/int_noca.pem|depth 1|0x00100000 \(PKI_VALIDATE_WARN_INVALID_CA\)"
    "name constraints|leaf_nc_dns.pem|--trusted $F/root.pem --untrusted $F/int_nc.pem|depth 0|0x00200000 \(PKI_VALIDATE_WARN_REJECTED\)"
    "unknown issuer|leaf_unknown.pem|--trusted $F/root.pem|depth 0|0x00020000 \(PKI_VALIDATE_WARN_NO_ISSUER\)"
    "proxy certificate|proxy.pem|--trusted $F/root.pem --untrusted $F/int1.pem --untrusted $F/leaf3.pem|depth 0|0x01000000 \(PKI_VALIDATE_WARN_PROXY\)"
  )
  local entry name leaf opts depth word
  for entry in "${cases[@]}"; do
    IFS='|' read -r name leaf opts depth word <<<"$entry"
    # shellcheck disable=SC2086 # the options are words
    run_tool "$TMP/bad" "$PKI" verify "$F/$leaf" $opts
    check "$name: exit 1, word at its depth, verdict invalid" eval '[ "$RC" -eq 1 ] &&
      grep -A1 "^  $depth:" "$TMP/bad.out" | has /dev/stdin "warnings $word" &&
      has "$TMP/bad.out" "^verdict: invalid \(result 1, warnings "'
  done

  # Each problem by OpenSSL's name and number at its depth, expired and not yet valid apart,
  # purposes and CRLs; the first problem is the one `openssl verify` stops at.
  local problems=(
    "expired leaf|leaf_expired.pem|--untrusted $F/int1.pem|0|X509_V_ERR_CERT_HAS_EXPIRED|10|certificate has expired|1"
    "leaf not yet valid|leaf_future.pem|--untrusted $F/int1.pem|0|X509_V_ERR_CERT_NOT_YET_VALID|9|certificate is not yet valid|1"
    "expired intermediate|leaf_int_expired.pem|--untrusted $F/int_expired.pem|1|X509_V_ERR_CERT_HAS_EXPIRED|10|certificate has expired|1"
    "unknown issuer|leaf_unknown.pem||0|X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY|20|unable to get local issuer certificate|1"
    "CA:FALSE intermediate|leaf_noca.pem|--untrusted $F/int_noca.pem|1|X509_V_ERR_INVALID_CA|79|invalid CA certificate|1"
    "a client's certificate for a server|leaf_client.pem|--untrusted $F/int1.pem --purpose sslserver|0|X509_V_ERR_INVALID_PURPOSE|26|unsuitable certificate purpose|1"
    "a server's certificate for a client|leaf_server.pem|--untrusted $F/int1.pem --purpose sslclient|0|X509_V_ERR_INVALID_PURPOSE|26|unsuitable certificate purpose|1"
    "a revoked leaf|leaf_revoked.pem|--untrusted $F/int1.pem --crl $F/int1.crl --crl $F/root.crl|0|X509_V_ERR_CERT_REVOKED|23|certificate revoked|1"
    "a CA without its CRL|leaf3.pem|--untrusted $F/int1.pem --crl $F/int1.crl|1|X509_V_ERR_UNABLE_TO_GET_CRL|3|unable to get certificate CRL|1"
  )
  local error number text code first
  for entry in "${problems[@]}"; do
    IFS='|' read -r name leaf opts depth error number text code <<<"$entry"
    # shellcheck disable=SC2086 # the options are words
    run_tool "$TMP/p" "$PKI" verify "$F/$leaf" --trusted "$F/root.pem" $opts
    check "$name: exit $code, $error ($number) at depth $depth" eval '[ "$RC" -eq "$code" ] &&
      awk -v d="  depth $depth:" "index(\$0, d) == 1 { on = 1; next } /^  depth / { on = 0 } on" "$TMP/p.out" |
        grep -qxF "    $error ($number): $text"'
    # openssl verify: the same number at the same depth, first.
    local ossl=(-no-CAfile -no-CApath -CAfile "$F/root.pem")
    # shellcheck disable=SC2086
    set -- $opts
    while [ $# -gt 0 ]; do
      case $1 in
        --untrusted) ossl+=(-untrusted "$2"); shift 2 ;;
        --crl) ossl+=(-CRLfile "$2" -crl_check_all); shift 2 ;;
        --purpose) ossl+=(-purpose "$2"); shift 2 ;;
        *) shift ;;
      esac
    done
    first=$(openssl verify "${ossl[@]}" "$F/$leaf" 2>&1 | sed -nE 's/^error ([0-9]+) at ([0-9]+) depth lookup.*/\1 \2/p' | head -1)
    check "$name: openssl verify stops at the same error" [ "$first" = "$number $depth" ]
  done
  run_tool "$TMP/p" "$PKI" verify "$F/leaf_server.pem" --trusted "$F/root.pem" --untrusted "$F/int1.pem" \
    --purpose sslserver --crl "$F/int1.crl" --crl "$F/root.crl"
  check "a server's certificate for a server, every CRL given: valid, no problem named" eval \
    '[ "$RC" -eq 0 ] && ! grep -q X509_V_ERR "$TMP/p.out"'
  run_tool "$TMP/p" "$PKI" verify "$F/leaf_client.pem" --trusted "$F/root.pem" --untrusted "$F/int1.pem" \
    --purpose any
  check "--purpose any: valid" [ "$RC" -eq 0 ]

  run_tool "$TMP/po" "$PKI" verify "$F/leaf_cycle.pem" --trusted "$F/cycle_x.pem" \
    --untrusted "$F/cycle_y.pem" --path-only
  check "--path-only over two CAs that issue each other: three certificates, exit 0" eval \
    '[ "$RC" -eq 0 ] && has "$TMP/po.out" "^path: 3 certificates" &&
     has "$TMP/po.out" "^verdict: path built \(nothing verified\)" && ! has "$TMP/po.out" warnings'

  local usage=(
    "no certificate|2||the certificate to verify is missing \(usage: tessra-pki verify CERT"
    "two certificates|2|$F/leaf2.pem $F/leaf3.pem|one certificate only"
    "--trusted without a file|2|$F/leaf2.pem --trusted|--trusted needs a value \(a PEM or DER file of trust anchors\)"
    "--der without --ca-dir|2|$F/leaf2.pem --der|--der needs --ca-dir"
    "an unknown purpose|2|$F/leaf2.pem --purpose web|bad value \"web\" for --purpose \(allowed: sslserver, sslclient or any\)"
    "--crl with --path-only|2|$F/leaf2.pem --crl $F/root.crl --path-only|--path-only verifies nothing"
    "a CRL file without CRLs|1|$F/leaf2.pem --trusted $F/root.pem --crl $F/root.pem|holds no CRL"
    "unknown option|2|$F/leaf2.pem --bogus|^tessra-pki: unknown option --bogus \(options: --trusted, --untrusted, --ca-dir, --der, --crl, --purpose, --path-only, --help, -h\)$"
    "missing file|2|$TMP/none.pem|cannot read .*none.pem"
    "a file without certificates|1|$F/leaf.key|holds no certificate"
    "a trusted file that cannot be read|2|$F/leaf2.pem --trusted $F/leaf2.pem.none|cannot read"
  )
  local code pattern
  for entry in "${usage[@]}"; do
    IFS='|' read -r name code opts pattern <<<"$entry"
    # shellcheck disable=SC2086
    run_tool "$TMP/u" "$PKI" verify $opts
    check "$name: exit $code, one line that says why" eval '[ "$RC" -eq "$code" ] &&
      [ "$(wc -l <"$TMP/u.err")" -eq 1 ] && has "$TMP/u.err" "$pattern"'
  done

  # The tools' one command-line form: --opt=value gives the same result as --opt value, "--"
  # lets a certificate's name begin with '-', and each usage error is one line naming the option.
  run_tool "$TMP/veq" "$PKI" verify "$F/leaf4.pem" --trusted="$F/root.pem" --untrusted="$F/int1.der" \
    --untrusted "$F/int2.pem"
  check "verify --trusted=F --untrusted=F: the same path and verdict" eval \
    '[ "$RC" -eq 0 ] && diff "$TMP/v.out" "$TMP/veq.out"'
  cp "$F/leaf4.pem" "$TMP/-leaf4.pem"
  (cd "$TMP" && ${TESSRA_TOOL_EMULATOR:-} "$PKI" verify --trusted "$F/root.pem" --untrusted "$F/int1.der" \
    --untrusted "$F/int2.pem" -- -leaf4.pem >vdash.out 2>vdash.err)
  local dash_rc=$?
  check "verify -- -leaf4.pem: the certificate, verified" eval \
    '[ "$dash_rc" -eq 0 ] && diff "$TMP/v.out" "$TMP/vdash.out"'
  usage_cases \
    "verify: a certificate that begins with '-', no \"--\"|$PKI verify -leaf4.pem --trusted $F/root.pem|unknown option -leaf4.pem \(options: --trusted," \
    "verify: a flag with a value|$PKI verify $F/leaf2.pem --path-only=yes|^tessra-pki: --path-only takes no value$" \
    "verify: --ca-dir without its value|$PKI verify $F/leaf2.pem --ca-dir|--ca-dir needs a value \(a CA directory named by the old subject hash\)" \
    "verify: --untrusted= in the = form, then an unknown option|$PKI verify $F/leaf2.pem --untrusted=$F/int1.pem --trust=$F/root.pem|unknown option --trust \(options:"
  run_tool "$TMP/h" "$PKI" verify --help
  check "verify --help: exit 0, usage on stdout" eval '[ "$RC" -eq 0 ] && has "$TMP/h.out" "^usage: tessra-pki verify"'
}

# make_ca_dir DIR: Debian's CA certificates, the fixture root (PEM and DER copies), the twin
# roots of one subject, and a file that is no certificate.
make_ca_dir() {
  mkdir -p "$1"
  cp "$DEBIAN_CAS"/*.crt "$1"/
  cp "$F/root.pem" "$F/twin_a.pem" "$F/twin_b.pem" "$1"/
  cp "$F/root.pem" "$1/root-copy.pem"
  echo "not a certificate" >"$1/README"
}

# names_match DIR HASHER: every hash name of DIR is the hash of the file it names, per openssl.
names_match() {
  local f
  for f in "$1"/????????.[0-9]*; do
    [ "$(basename "$f" | cut -d. -f1)" = "$($2 "$f")" ] || { echo "wrong name: $f"; return 1; }
  done
}

rehash_cmd() {
  local D=$TMP/cas
  make_ca_dir "$D"
  local count
  count=$(ls "$DEBIAN_CAS"/*.crt | wc -l)
  run_tool "$TMP/r" "$PKI" rehash --old "$D"
  check "rehash --old: exit 0" [ "$RC" -eq 0 ]
  check "one link per distinct certificate" [ "$(find "$D" -name '????????.[0-9]*' -type l | wc -l)" -eq $((count + 3)) ]
  check "names are openssl's old subject hashes" names_match "$D" old_hash
  local root_hash twin_hash
  root_hash=$(old_hash "$F/root.pem")
  twin_hash=$(old_hash "$F/twin_a.pem")
  check "twin roots of one subject hash: .0 and .1" eval \
    '[ "$(readlink "$D/$twin_hash.0")" = twin_a.pem ] && [ "$(readlink "$D/$twin_hash.1")" = twin_b.pem ]'
  check "a second copy of a certificate gets no name of its own" eval \
    '[ ! -e "$D/$root_hash.1" ] && has "$TMP/r.out" "^root.pem: the same certificate as $root_hash.0"'
  check "a file that is no certificate is passed over with a note" has "$TMP/r.err" "passing over .*README"
  run_tool "$TMP/r2" "$PKI" rehash --old "$D"
  check "rehash again: the same names" eval '[ "$RC" -eq 0 ] && diff "$TMP/r.out" "$TMP/r2.out"'

  run_tool "$TMP/vd" "$PKI" verify "$F/leaf3.pem" --untrusted "$F/int1.pem" --ca-dir "$D"
  check "verify --ca-dir finds the root in the rehashed directory" eval \
    '[ "$RC" -eq 0 ] && has "$TMP/vd.out" "^  depth 2: CN=Validate Root, O=Tessra"'
  run_tool "$TMP/vt" "$PKI" verify "$F/leaf_twin_b.pem" --ca-dir "$D"
  check "verify --ca-dir finds the second root of one hash (.1)" [ "$RC" -eq 0 ]
  # A Debian root: its own certificate, found in the directory by its subject.
  local debian c
  for c in "$DEBIAN_CAS"/*.crt; do
    if openssl x509 -checkend 0 -noout -in "$c" >/dev/null; then
      debian=$c
      break
    fi
  done
  run_tool "$TMP/vr" "$PKI" verify "$debian" --ca-dir "$D"
  check "a Debian root verifies through the directory" [ "$RC" -eq 0 ]
  run_tool "$TMP/vn" "$PKI" verify "$F/leaf3.pem" --untrusted "$F/int1.pem"
  check "without the directory the root is missing" eval '[ "$RC" -eq 1 ] && has "$TMP/vn.out" "PKI_VALIDATE_WARN_NO_ISSUER"'

  local N=$TMP/new
  make_ca_dir "$N"
  run_tool "$TMP/rn" "$PKI" rehash --new "$N" --copy
  check "rehash --new --copy: openssl's new hashes, regular files" eval '[ "$RC" -eq 0 ] &&
    names_match "$N" new_hash && [ -z "$(find "$N" -name "????????.[0-9]*" -type l)" ]'
  check "a new-hash directory verifies with openssl's own lookup" eval \
    'openssl verify -no-CAfile -no-CAstore -CApath "$N" -untrusted "$F/int1.pem" "$F/leaf3.pem" >/dev/null'

  local B=$TMP/bundle/ca
  mkdir -p "$TMP/bundle"
  run_tool "$TMP/rb" "$PKI" rehash "$B" --from-bundle /etc/ssl/certs/ca-certificates.crt
  check "--from-bundle: a PEM copy per certificate of the bundle, old hash by default" eval \
    '[ "$RC" -eq 0 ] && [ "$(ls "$B" | wc -l)" -eq "$(grep -c "BEGIN CERTIFICATE" /etc/ssl/certs/ca-certificates.crt)" ] &&
     names_match "$B" old_hash'
  run_tool "$TMP/rd" "$PKI" verify "$debian" --ca-dir "$B"
  check "a Debian root verifies through the bundle's directory" [ "$RC" -eq 0 ]
  local X=$TMP/der
  mkdir -p "$X"
  cp "$F/root.der" "$F/int1.der" "$X"/
  run_tool "$TMP/rx" "$PKI" rehash "$X"
  run_tool "$TMP/vx" "$PKI" verify "$F/leaf3.der" --ca-dir "$X" --der
  check "a DER directory: --ca-dir --der" eval '[ "$RC" -eq 0 ] && has "$TMP/vx.out" "^path: 3 certificates"'
  run_tool "$TMP/vxp" "$PKI" verify "$F/leaf3.der" --ca-dir "$X"
  check "the DER directory read as PEM finds nothing" [ "$RC" -eq 1 ]

  local BE=$TMP/bundle-eq/ca
  mkdir -p "$TMP/bundle-eq"
  run_tool "$TMP/rbe" "$PKI" rehash --from-bundle="$F/root.pem" --new "$BE"
  check "--from-bundle=FILE: the bundle's certificate under its new hash" eval \
    '[ "$RC" -eq 0 ] && [ -f "$BE/$(new_hash "$F/root.pem").0" ] && [ "$(ls "$BE" | wc -l)" -eq 1 ]'
  mkdir -p "$TMP/-dash"
  cp "$F/root.pem" "$TMP/-dash/"
  (cd "$TMP" && ${TESSRA_TOOL_EMULATOR:-} "$PKI" rehash --old -- -dash >rdash.out 2>rdash.err)
  local dash_rc=$?
  check "rehash -- -dash: the directory is rehashed" eval \
    '[ "$dash_rc" -eq 0 ] && [ "$(readlink "$TMP/-dash/$root_hash.0")" = root.pem ]'
  usage_cases \
    "rehash: a directory that begins with '-', no \"--\"|$PKI rehash -dash|^tessra-pki: unknown option -dash \(options: --old, --new, --copy, --from-bundle, --help, -h\)$" \
    "rehash: --from-bundle without its value|$PKI rehash $TMP/cas --from-bundle|--from-bundle needs a value \(a PEM bundle of certificates\)" \
    "rehash: a flag with a value|$PKI rehash --copy=yes $TMP/cas|^tessra-pki: --copy takes no value$" \
    "rehash: two directories|$PKI rehash $TMP/cas $TMP/new|one directory only"
  run_tool "$TMP/ru" "$PKI" rehash "$TMP/missing-dir"
  check "rehash of a missing directory: exit 2" eval '[ "$RC" -eq 2 ] && has "$TMP/ru.err" "cannot read the directory"'
  run_tool "$TMP/ru" "$PKI" rehash
  check "rehash without a directory: exit 2, usage" eval '[ "$RC" -eq 2 ] && has "$TMP/ru.err" "usage: tessra-pki rehash"'
}

link_cmd() {
  local L=$TMP/links cert=$TMP/certs/root.pem hash
  mkdir -p "$L" "$TMP/certs"
  cp "$F/root.pem" "$cert"
  hash=$(old_hash "$cert")
  local n
  for n in 0 1 2 3 4 5; do
    run_tool "$TMP/l$n" "$PKI" link "$cert" "$L"
    check "link $n: exit 0, prints $hash.$n" eval '[ "$RC" -eq 0 ] && [ "$(cat "$TMP/l$n.out")" = "$hash.$n" ]'
  done
  check "the link holds the path as given, nothing more" [ "$(cat "$L/$hash.0")" = "$cert" ]
  run_tool "$TMP/l6" "$PKI" link "$cert" "$L"
  check "six live links: exit 1, says why" eval '[ "$RC" -eq 1 ] && has "$TMP/l6.err" "name live files"'
  check "and the certificate file stays" [ -f "$cert" ]
  printf '%s' "$TMP/certs/gone.pem" >"$L/$hash.3"
  run_tool "$TMP/ls" "$PKI" link "$cert" "$L"
  check "a stale link's name is taken over" eval '[ "$RC" -eq 0 ] && [ "$(cat "$TMP/ls.out")" = "$hash.3" ]'
  mkdir -p "$TMP/links-der"
  run_tool "$TMP/ld" "$PKI" link "$F/root.der" "$TMP/links-der"
  check "a DER certificate file" eval '[ "$RC" -eq 0 ] && [ "$(cat "$TMP/ld.out")" = "$hash.0" ]'
  run_tool "$TMP/lm" "$PKI" link "$cert" "$TMP/no-such-dir"
  check "a missing folder: exit 2" [ "$RC" -eq 2 ]
  run_tool "$TMP/lu" "$PKI" link "$cert"
  check "one operand: exit 2, usage" eval '[ "$RC" -eq 2 ] && has "$TMP/lu.err" "usage: tessra-pki link"'
  mkdir -p "$TMP/links-dash"
  cp "$F/root.pem" "$TMP/-root.pem"
  (cd "$TMP" && ${TESSRA_TOOL_EMULATOR:-} "$PKI" link -- -root.pem links-dash >ldash.out 2>ldash.err)
  local dash_rc=$?
  check "link -- -root.pem: the link names the path as given" eval \
    '[ "$dash_rc" -eq 0 ] && [ "$(cat "$TMP/ldash.out")" = "$hash.0" ] &&
     [ "$(cat "$TMP/links-dash/$hash.0")" = -root.pem ]'
  usage_cases \
    "link: a certificate that begins with '-', no \"--\"|$PKI link -root.pem $L|^tessra-pki: unknown option -root.pem \(options: --help, -h\)$" \
    "link: an unknown option in the = form|$PKI link --out=$L $cert|unknown option --out \(options: --help, -h\)" \
    "link: --help with a value|$PKI link --help=1|--help takes no value" \
    "link: three operands|$PKI link $cert $L $L|a certificate file and a folder \(usage: tessra-pki link"
  local deep=$TMP/certs/$(printf 'd%.0s' $(seq 1 300)).pem
  run_tool "$TMP/ll" "$PKI" link "$deep" "$L"
  check "a certificate path too long to read: exit 2" [ "$RC" -eq 2 ]
  local long=$TMP/long
  mkdir -p "$long"
  local longname
  longname=$(printf 'n%.0s' $(seq 1 240))
  cp "$F/other.pem" "$long/$longname.pem"
  run_tool "$TMP/lt" "$PKI" link "$long/$longname.pem" "$L"
  check "a certificate path over 260 characters is refused: exit 1" [ "$RC" -eq 1 ]
}

connect_cmd() {
  local D=$TMP/cas
  make_ca_dir "$D"
  run_tool "$TMP/r" "$PKI" rehash --old "$D"
  
  start_server "$TMP/s_server.log" openssl s_server -accept 127.0.0.1:PORT \
    -cert "$F/leaf3.pem" -cert_chain "$F/int1.pem" -key "$F/leaf.key" -naccept 4 -rev || exit 1
  run_tool "$TMP/c" "$CONNECT" 127.0.0.1 "$SERVER_PORT" --ca-dir "$D" --name leaf.example
  check "tessra-connect --ca-dir: the rehashed directory gives the root" eval \
    '[ "$RC" -eq 0 ] && [ "$(field "$TMP/c.out" warnings)" = "depth 0: 0x00000000, depth 1: 0x00000000, depth 2: 0x00000000" ]'
  [ "$RC" -eq 0 ] || cat "$TMP/c.out" "$TMP/c.err"
  local E=$TMP/empty
  mkdir -p "$E"
  cp "$DEBIAN_CAS"/*.crt "$E"/
  run_tool "$TMP/re" "$PKI" rehash --old "$E"
  run_tool "$TMP/ce" "$CONNECT" 127.0.0.1 "$SERVER_PORT" --ca-dir "$E" --name leaf.example
  check "without the root in the directory the server is refused" [ "$RC" -eq 1 ]
  check "an old-hash directory: no warning about its names" eval '! has "$TMP/c.err" warning'

  # A directory of new-hash names only (as `openssl rehash` and Debian's /etc/ssl/certs name
  # them): the library finds nothing there, and tessra-connect says why.
  local N=$TMP/newnames
  make_ca_dir "$N"
  run_tool "$TMP/rn" "$PKI" rehash --new "$N"
  run_tool "$TMP/cn" "$CONNECT" 127.0.0.1 "$SERVER_PORT" --ca-dir "$N" --name leaf.example
  check "a new-hash directory: refused, and a warning that says to rehash --old" eval \
    '[ "$RC" -eq 1 ] && has "$TMP/cn.err" "^tessra-connect: warning: the CA directory \"$N\" names its certificates by OpenSSL.s newer subject hash only.*use \`tessra-pki rehash --old $N\`$"'
  local B=$TMP/bare
  mkdir -p "$B"
  cp "$F/root.pem" "$B"/
  run_tool "$TMP/cb" "$CONNECT" 127.0.0.1 "$SERVER_PORT" --ca-dir "$B" --name leaf.example
  check "a directory without hash names: a warning that says to rehash --old" \
    has "$TMP/cb.err" "^tessra-connect: warning: the CA directory \"$B\" holds no hash-named certificates; use"
}

case $KIND in
  verify) verify_cmd ;;
  rehash) rehash_cmd ;;
  link) link_cmd ;;
  connect) connect_cmd ;;
  *)
    echo "usage: $0 verify|rehash|link|connect TESSRA_PKI FIXTURES [TESSRA_CONNECT]" >&2
    exit 2
    ;;
esac
finish
