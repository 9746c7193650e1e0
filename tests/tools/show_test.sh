#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# show_test.sh TESSRA_PKI FIXTURES TOOL_FIXTURES: `tessra-pki show` on Debian's CA bundle, on
# PKCS#12 files of the pkcs12 fixture set (FIXTURES is its directory), on the names and key types
# of the tools set (TOOL_FIXTURES), on a DER certificate and a PKCS#7 file made here, compared
# field by field, certificate by certificate, with what the openssl CLI prints of the same
# certificates; then its messages and exit codes.
here=$(dirname "$(realpath "$0")")
# shellcheck source=tools_lib.sh
. "$here/tools_lib.sh"

TOOL=$1
FIX=$2
TOOLFIX=$3
BUNDLE=/etc/ssl/certs/ca-certificates.crt
PASSWORD=$(head -n1 "$FIX/password.txt")

# expected_fields PEM: the field lines of one certificate as tessra-pki prints them, made from
# openssl's output alone: the names as `-nameopt RFC2253` escapes them (in the certificate's
# order, UTF-8 kept), the toolkit's slots (the first value of each attribute, in slot order), the
# extensions as `-text` prints them.
expected_fields() {
  local pem=$1
  {
    openssl x509 -in "$pem" -noout -subject -issuer -nameopt RFC2253,-dn_rev,-esc_msb,sep_comma_plus_space
    echo "--slots--"
    openssl x509 -in "$pem" -noout -subject -nameopt sep_multiline,utf8,sname
    echo "--fields--"
    openssl x509 -in "$pem" -noout -serial -startdate -enddate -dateopt iso_8601 -fingerprint -sha1 \
      -subject_hash_old -subject_hash -ocsp_uri
    openssl x509 -in "$pem" -noout -fingerprint -sha256
    echo "--text--"
    openssl x509 -in "$pem" -noout -text
  } | awk '
    function slots(   n, o, s, i) {
      n = split("CN serialNumber C ST L O OU title SN GN initials DC emailAddress", o, " ")
      s = ""
      for (i = 1; i <= n; i++) if (o[i] in attr) s = s (s == "" ? "" : ", ") o[i] "=" attr[o[i]]
      return s == "" ? "(empty)" : s
    }
    function field(label, value) { printf "  %-18s %s\n", label, value }
    function ext(name) { return (name in extv) ? extv[name] (name in crit ? " (critical)" : "") : "none" }
    /^--slots--$/ { part = "slots"; next }
    /^--fields--$/ { part = "fields"; next }
    /^--text--$/ { part = "text"; next }
    part == "" && /^subject=/ { subject = substr($0, 9); next }
    part == "" && /^issuer=/ { issuer = substr($0, 8); next }
    part == "slots" && /^    / {
      # One RDN a line; the values of a multi-valued one joined by " + ".
      m = split(substr($0, 5), items, / \+ /)
      for (j = 1; j <= m; j++) {
        k = substr(items[j], 1, index(items[j], "=") - 1)
        if (!(k in attr)) attr[k] = substr(items[j], index(items[j], "=") + 1)
      }
      next
    }
    part == "fields" && /^serial=/ { serial = substr($0, 8); next }
    part == "fields" && /^notBefore=/ { nb = substr($0, 11); sub(/Z$/, " UTC", nb); next }
    part == "fields" && /^notAfter=/ { na = substr($0, 10); sub(/Z$/, " UTC", na); next }
    part == "fields" && /^(SHA1|sha1) Fingerprint=/ { sha1 = substr($0, index($0, "=") + 1); next }
    part == "fields" && /^sha256 Fingerprint=/ { sha256 = substr($0, index($0, "=") + 1); next }
    part == "fields" && /^[0-9a-f]+$/ && length($0) == 8 && old == "" { old = $0; next }
    part == "fields" && /^[0-9a-f]+$/ && length($0) == 8 && new == "" { new = $0; next }
    part == "fields" { ocsp = $0; next }
    part == "text" && /^        Signature Algorithm:/ && sig == "" { sig = $NF }
    part == "text" && /Public Key Algorithm:/ && alg == "" { alg = $NF }
    part == "text" && /Public-Key: \(/ && bits == "" { bits = $0; gsub(/[^0-9]/, "", bits) }
    part == "text" && /ASN1 OID:/ && curve == "" { curve = $NF }
    part == "text" && want != "" { v = $0; sub(/^ +/, "", v); extv[want] = v; want = ""; next }
    part == "text" && /^            X509v3 (Basic Constraints|Key Usage|Extended Key Usage|Subject Alternative Name):/ {
      want = $0; sub(/^ +X509v3 /, "", want); sub(/:.*/, "", want)
      if ($0 ~ /critical/) crit[want] = 1
      next
    }
    END {
      if (alg == "rsaEncryption") key = "RSA " bits " bits"
      else if (alg == "rsassaPss") key = "RSA-PSS " bits " bits"
      else if (alg == "id-ecPublicKey") key = "EC " bits " bits (" curve ")"
      else if (alg == "dsaEncryption") key = "DSA " bits " bits"
      else if (alg == "ED25519") key = "Ed25519"
      else if (alg == "ED448") key = "Ed448"
      else key = alg
      codes["dsaWithSHA1"] = 5; codes["sha1WithRSAEncryption"] = 6; codes["md4WithRSAEncryption"] = 7
      codes["md5WithRSAEncryption"] = 8; codes["md2WithRSAEncryption"] = 9
      code = (sig in codes) ? codes[sig] ")" : "18, other)"
      field("subject", subject == "" ? "(empty)" : subject); field("subject slots", slots())
      field("issuer", issuer == "" ? "(empty)" : issuer); field("serial", serial)
      field("valid", nb " to " na); field("signature", sig " (toolkit code " code)
      field("key", key); field("sha1", sha1); field("sha256", sha256)
      field("subject hash", old " (old), " new " (new)")
      field("basic constraints", ext("Basic Constraints")); field("key usage", ext("Key Usage"))
      field("ext key usage", ext("Extended Key Usage")); field("alt names", ext("Subject Alternative Name"))
      field("ocsp", ocsp == "" ? "none" : ocsp)
    }'
}

# split_pem FILE DIR: each certificate of FILE into DIR/1.pem, DIR/2.pem, ... in order.
split_pem() {
  mkdir -p "$2"
  awk -v dir="$2" '/-----BEGIN CERTIFICATE-----/ { n++; inside = 1 }
    inside { print > (dir "/" n ".pem") } /-----END CERTIFICATE-----/ { inside = 0 }' "$1"
}

# split_report OUT DIR: the field lines of each "certificate N" section of the tool's report into
# DIR/N.txt.
split_report() {
  mkdir -p "$2"
  awk -v dir="$2" '/^certificate [0-9]+ / { n = $2; next } /^[^ ]/ { n = 0 }
    n && /^  / { print > (dir "/" n ".txt") }' "$1"
}

# compare_all NAME PEMDIR REPORTDIR COUNT: every certificate's fields against openssl's.
compare_all() {
  local name=$1 pems=$2 reports=$3 count=$4 bad=0 i
  for i in $(seq 1 "$count"); do
    if ! diff <(expected_fields "$pems/$i.pem") "$reports/$i.txt" >"$TMP/diff" 2>&1; then
      bad=$((bad + 1))
      [ "$bad" -le 3 ] && { echo "certificate $i of $name differs:"; cat "$TMP/diff"; }
    fi
  done
  [ "$bad" -eq 0 ]
}

# ---- Debian's CA bundle ----
run_tool "$TMP/bundle" "$TOOL" show "$BUNDLE"
check "bundle: exit 0" [ "$RC" -eq 0 ]
split_pem "$BUNDLE" "$TMP/bundle_pem"
split_report "$TMP/bundle.out" "$TMP/bundle_report"
bundle_count=$(find "$TMP/bundle_pem" -name '*.pem' | wc -l)
check "bundle: every certificate is shown ($bundle_count)" \
  has "$TMP/bundle.out" "^$BUNDLE: PEM, $bundle_count blocks, $bundle_count certificates\$"
check "bundle: no section more than openssl's certificates" \
  [ "$(find "$TMP/bundle_report" -name '*.txt' | wc -l)" -eq "$bundle_count" ]
check "bundle: every field of every certificate is what openssl prints" \
  compare_all bundle "$TMP/bundle_pem" "$TMP/bundle_report" "$bundle_count"

# ---- Names and key types ----
run_tool "$TMP/names" "$TOOL" show "$TOOLFIX/names.pem"
check "names: exit 0" [ "$RC" -eq 0 ]
check "names: every value of every attribute, in the certificate's order, RFC 4514 escaping" \
  [ "$(field "$TMP/names.out" subject)" = "C=DE, ST=Berlin, L=Berlin, street=Hauptstraße 1, O=Tessra\, Inc., OU=Unit A, OU=Unit B, serialNumber=42 + CN=names.example" ]
check "names: the toolkit's slots keep the first OU" \
  [ "$(field "$TMP/names.out" 'subject slots')" = "CN=names.example, serialNumber=42, C=DE, ST=Berlin, L=Berlin, O=Tessra, Inc., OU=Unit A" ]
check "names: the IP addresses among the alternative names" \
  [ "$(field "$TMP/names.out" 'alt names')" = "DNS:names.example, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, email:names@tessra.test" ]
check "names: key usage and extended key usage" eval \
  '[ "$(field "$TMP/names.out" "key usage")" = "Digital Signature, Key Encipherment (critical)" ] &&
   [ "$(field "$TMP/names.out" "ext key usage")" = "TLS Web Server Authentication, TLS Web Client Authentication" ]'
kinds=(names ed25519 ed448 rsapss ec dsa server)
kind_files=()
mkdir -p "$TMP/kinds_pem"
i=0
for kind in "${kinds[@]}"; do
  i=$((i + 1))
  cp "$TOOLFIX/$kind.pem" "$TMP/kinds_pem/$i.pem"
  kind_files+=("$TOOLFIX/$kind.pem")
done
run_tool "$TMP/kinds" "$TOOL" show "${kind_files[@]}"
awk '/^certificate [0-9]+ /{ n++ } n && /^  / { print > ("'"$TMP"'/kinds_report_" n ".txt") }' \
  "$TMP/kinds.out"
mkdir -p "$TMP/kinds_report"
for j in $(seq 1 "$i"); do mv "$TMP/kinds_report_$j.txt" "$TMP/kinds_report/$j.txt"; done
check "names and key types: exit 0, every field is what openssl prints" eval \
  '[ "$RC" -eq 0 ] && compare_all kinds "$TMP/kinds_pem" "$TMP/kinds_report" "$i"'
check "key types by name: Ed25519, Ed448, RSA-PSS, EC with its curve, DSA" eval \
  '[ "$(grep -E "^  key {2,}" "$TMP/kinds.out" | sed -E "s/^  key +//" | tr "\n" "|")" = "RSA 2048 bits|Ed25519|Ed448|RSA-PSS 2048 bits|EC 384 bits (secp384r1)|DSA 2048 bits|RSA 2048 bits|" ]'

# Standard input: "-" is the file, named so.
run_tool "$TMP/stdin" "$TOOL" show - <"$TOOLFIX/names.pem"
check "show -: standard input is read and named" eval \
  '[ "$RC" -eq 0 ] && has "$TMP/stdin.out" "^standard input: PEM, 1 block, 1 certificate$" &&
   diff <(sed 1d "$TMP/names.out") <(sed 1d "$TMP/stdin.out")'

# ---- PKCS#12 ----
for p12 in openssl_default.p12 openssl_legacy.p12 keytool_two_keys.p12 gnutls_default.p12 \
  made_two_keys.p12; do
  run_tool "$TMP/$p12" "$TOOL" show "$FIX/$p12" --pass-file "$FIX/password.txt"
  check "$p12: exit 0" [ "$RC" -eq 0 ]
  openssl pkcs12 -legacy -in "$FIX/$p12" -passin pass:"$PASSWORD" -nokeys -out "$TMP/$p12.pem"
  split_pem "$TMP/$p12.pem" "$TMP/${p12}_pem"
  split_report "$TMP/$p12.out" "$TMP/${p12}_report"
  n=$(find "$TMP/${p12}_pem" -name '*.pem' | wc -l)
  check "$p12: as many certificates as openssl's ($n)" \
    [ "$(find "$TMP/${p12}_report" -name '*.txt' | wc -l)" -eq "$n" ]
  check "$p12: every field of every certificate is what openssl prints" \
    compare_all "$p12" "$TMP/${p12}_pem" "$TMP/${p12}_report" "$n"
done
# The bags in walk order and the pairs, for the files whose layout is known.
cat >"$TMP/default.bags" <<EOF
$FIX/openssl_default.p12: PKCS#12 with password integrity (MAC)
  MAC: sha256, 2048 iterations
  safe 1: encrypted, PBES2, PBKDF2, AES-256-CBC, 2048 iterations, PRF hmacWithSHA256
  safe 2: not encrypted
  safe 1 bag 1: certificate bag, certificate 1 (CN=Tessra Client RSA, O=Tessra, OU=Devices)
  safe 1 bag 2: certificate bag, certificate 2 (CN=Tessra PKCS12 Root, O=Tessra)
  safe 2 bag 1: shrouded key bag, key 1, PBES2, PBKDF2, AES-256-CBC, 2048 iterations, PRF hmacWithSHA256
  3 bags: 2 certificates, 1 key
  key 1 pairs with certificate 1
EOF
check "openssl_default.p12: bags in walk order, the key paired" \
  diff "$TMP/default.bags" <(head -n9 "$TMP/openssl_default.p12.out")
cat >"$TMP/two_keys.bags" <<EOF
  safe 1 bag 1: shrouded key bag, key 1, PBES2, PBKDF2, AES-256-CBC, 2048 iterations, PRF hmacWithSHA256
  safe 1 bag 2: shrouded key bag, key 2, pbeWithSHA1And3-KeyTripleDES-CBC, 2048 iterations
  safe 2 bag 1: certificate bag, certificate 1 (CN=Tessra Client RSA, O=Tessra, OU=Devices)
  safe 2 bag 2: certificate bag, certificate 2 (CN=Tessra Client EC, O=Tessra)
  safe 2 bag 3: certificate bag, certificate 3 (CN=Tessra PKCS12 Root, O=Tessra)
  5 bags: 3 certificates, 2 keys
  key 1 pairs with certificate 1
  key 2 pairs with certificate 2
EOF
check "made_two_keys.p12: two keys, each paired with its certificate" \
  diff "$TMP/two_keys.bags" <(sed -n 5,12p "$TMP/made_two_keys.p12.out")
# The MAC and each safe's and shrouded key's scheme and iterations, as `openssl pkcs12 -info`
# names them, for files of every producer and scheme.
# schemes_of_openssl P12 / schemes_of_tool REPORT: "MAC: ...", "safe: ..." and "shrouded: ..."
# lines, iterations written "N iterations".
schemes_of_openssl() {
  openssl pkcs12 -legacy -info -nokeys -nocerts -in "$1" -passin pass:"$PASSWORD" 2>&1 |
    sed -nE -e 's/Iteration ([0-9]+)/\1 iterations/' -e 's/^MAC: /MAC: /p' \
      -e 's/^PKCS7 Encrypted data: /safe: encrypted, /p' -e 's/^PKCS7 Data$/safe: not encrypted/p' \
      -e 's/^Shrouded Keybag: /shrouded: /p'
}
schemes_of_tool() {
  sed -nE -e 's/^  (MAC: .*)/\1/p' -e 's/^  safe [0-9]+: (.*crypted.*)/safe: \1/p' \
    -e 's/^  safe [0-9]+ bag [0-9]+: shrouded key bag, key [0-9]+, /shrouded: /p' "$1"
}
for p12 in openssl_default.p12 openssl_legacy.p12 openssl_rc4.p12 keytool_default.p12 \
  keytool_two_keys.p12 gnutls_default.p12 made_two_keys.p12; do
  run_tool "$TMP/schemes" "$TOOL" show "$FIX/$p12" --pass-file "$FIX/password.txt"
  check "$p12: MAC, safes and shrouded keys as openssl pkcs12 -info names them" eval \
    'diff <(schemes_of_openssl "$FIX/$p12" | grep -v "^shrouded") <(schemes_of_tool "$TMP/schemes.out" | grep -v "^shrouded") &&
     diff <(schemes_of_openssl "$FIX/$p12" | grep "^shrouded") <(schemes_of_tool "$TMP/schemes.out" | grep "^shrouded")'
done
check "a modern file and a legacy one are told apart" eval \
  '! diff -q <(schemes_of_tool "$TMP/openssl_default.p12.out") <(schemes_of_tool "$TMP/openssl_legacy.p12.out") >/dev/null'
run_tool "$TMP/bags" "$TOOL" show "$FIX/made_crl.p12" "$FIX/made_empty_safe.p12" \
  "$FIX/made_safe_contents.p12" --pass-file "$FIX/password.txt"
check "special bags: exit 0" [ "$RC" -eq 0 ]
check "a CRL bag is listed" has "$TMP/bags.out" "^  safe 1 bag 2: CRL bag \(not shown\)$"
check "a safe without bags is listed" has "$TMP/bags.out" "^  safe 2: no bags$"
check "a safe-contents bag is listed" \
  has "$TMP/bags.out" "^  safe 1 bag 1: safe-contents bag \(not walked into\)$"
run_tool "$TMP/secret" "$TOOL" show "$FIX/made_secret.p12" --pass-file "$FIX/password.txt"
check "a secret bag stops the walk: exit 1" [ "$RC" -eq 1 ]
check "a secret bag is named as unsupported" \
  has "$TMP/secret.out" "^  safe 1 bag 2: the data cannot be decoded or is not supported \(PKI_ERROR_DECODE, result 12\)"
check "what came before a secret bag is still shown" has "$TMP/secret.out" "^certificate 1 "

# The password from the environment; the empty password without one.
TESSRA_SHOW_PASS=$PASSWORD run_tool "$TMP/env" "$TOOL" show "$FIX/keytool_default.p12" \
  --pass-env TESSRA_SHOW_PASS
check "--pass-env: exit 0" [ "$RC" -eq 0 ]
check "--pass-env: the key pairs" has "$TMP/env.out" "^  key 1 pairs with certificate 1$"
run_tool "$TMP/empty" "$TOOL" show "$FIX/gnutls_null.p12" "$FIX/openssl_empty.p12"
check "no password given: files without one open" [ "$RC" -eq 0 ]
check "no password given: both files' keys pair" \
  [ "$(grep -c '^  key 1 pairs with certificate 1$' "$TMP/empty.out")" -eq 2 ]

# ---- DER and PKCS#7 ----
openssl x509 -in "$FIX/rsa.pem" -outform DER -out "$TMP/rsa.der"
openssl crl2pkcs7 -nocrl -certfile "$FIX/rsa.pem" -certfile "$FIX/ec.pem" -outform DER \
  -out "$TMP/chain.p7b"
openssl crl2pkcs7 -nocrl -certfile "$FIX/ca.pem" -out "$TMP/chain.p7.pem"
run_tool "$TMP/der" "$TOOL" show "$TMP/rsa.der" "$TMP/chain.p7b" "$TMP/chain.p7.pem"
check "DER and PKCS#7: exit 0" [ "$RC" -eq 0 ]
check "a DER certificate" has "$TMP/der.out" "^$TMP/rsa.der: DER certificate$"
check "a DER PKCS#7 file" has "$TMP/der.out" "^$TMP/chain.p7b: PKCS#7, 2 certificates$"
check "a PEM PKCS#7 block" has "$TMP/der.out" "^certificate 1 \(block 1, PKCS#7 certificate 1\)$"
# The sections of the three files follow each other; the numbers restart per file.
awk '/^certificate [0-9]+ /{ n++ } n && /^  / { print > ("'"$TMP"'/der_seq_" n ".txt") }' \
  "$TMP/der.out"
check "DER and PKCS#7: every field is what openssl prints" \
  diff <(expected_fields "$FIX/rsa.pem"; expected_fields "$FIX/rsa.pem"; expected_fields "$FIX/ec.pem"
         expected_fields "$FIX/ca.pem") \
  <(cat "$TMP"/der_seq_1.txt "$TMP"/der_seq_2.txt "$TMP"/der_seq_3.txt "$TMP"/der_seq_4.txt)

# A PEM file with a key, a certificate and a public key: the blocks that are not shown are named.
cat "$FIX/rsa.key" "$FIX/ca.pem" >"$TMP/mixed.pem"
openssl pkey -in "$FIX/rsa.key" -pubout >>"$TMP/mixed.pem"
run_tool "$TMP/mixed" "$TOOL" show "$TMP/mixed.pem"
cat >"$TMP/mixed.head" <<EOF
$TMP/mixed.pem: PEM, 3 blocks, 1 certificate
  block 1: PRIVATE KEY (not shown)
  block 3: PUBLIC KEY (not a certificate or key the toolkit hands out)
certificate 1 (block 2)
EOF
check "mixed PEM: exit 0, key and public key named by their labels, the certificate shown" \
  sh -c "[ $RC -eq 0 ] && head -n4 '$TMP/mixed.out' | diff '$TMP/mixed.head' -"

# A certificate request and a CRL: no certificate, each block named by its label.
openssl req -new -key "$FIX/rsa.key" -subj "/CN=Tessra Request" -out "$TMP/others.pem"
cat "$FIX/ca.crl" >>"$TMP/others.pem"
run_tool "$TMP/others" "$TOOL" show "$TMP/others.pem"
cat >"$TMP/others.expected" <<EOF
$TMP/others.pem: PEM, 2 blocks, 0 certificates
  block 1: CERTIFICATE REQUEST (not a certificate or key the toolkit hands out)
  block 2: X509 CRL (not a certificate or key the toolkit hands out)
EOF
check "a request and a CRL: exit 0, each named by its label" eval \
  '[ "$RC" -eq 0 ] && diff "$TMP/others.expected" "$TMP/others.out"'

# ---- Refusals, messages, exit codes ----
printf 'not-the-password\n' >"$TMP/wrong.txt"
run_tool "$TMP/wrong" "$TOOL" show "$FIX/openssl_default.p12" --pass-file "$TMP/wrong.txt"
check "wrong password: exit 1" [ "$RC" -eq 1 ]
check "wrong password: said so" has "$TMP/wrong.err" "wrong password \(PKI_ERROR_WRONG_PASSWORD, result 5\)$"
check "wrong password: not printed" \
  sh -c "! grep -q not-the-password '$TMP/wrong.out' '$TMP/wrong.err'"
run_tool "$TMP/nopass" "$TOOL" show "$FIX/openssl_default.p12"
check "no password for a file that has one: exit 1 and a hint" \
  sh -c "[ $RC -eq 1 ] && grep -q -- '--pass-file or --pass-env' '$TMP/nopass.err'"
for f in "$TMP"/*.out "$TMP"/*.err; do
  if grep -qF -- "$PASSWORD" "$f"; then fail "the password is never printed ($f)"; fi
done
run_tool "$TMP/big" "$TOOL" show "$FIX/openssl_big.p12" --pass-file "$FIX/password.txt"
check "a file above 10240 bytes: exit 1, result 15" \
  sh -c "[ $RC -eq 1 ] && grep -q 'PKI_ERROR_TOO_LARGE, result 15' '$TMP/big.err'"
run_tool "$TMP/garbage" "$TOOL" show "$FIX/manifest.txt"
check "neither certificate nor container: exit 1" [ "$RC" -eq 1 ]
run_tool "$TMP/missing" "$TOOL" show "$TMP/does-not-exist" "$FIX/ca.pem"
check "an unreadable file: exit 2, the others still shown" \
  sh -c "[ $RC -eq 2 ] && grep -q 'cannot read' '$TMP/missing.err' && grep -q '^certificate 1 ' '$TMP/missing.out'"
run_tool "$TMP/help" "$TOOL" show --help
check "--help: exit 0 with the synopsis" \
  sh -c "[ $RC -eq 0 ] && grep -q 'usage: tessra-pki show FILE' '$TMP/help.out'"
run_tool "$TMP/list" "$TOOL" --help
check "the program's help lists show" has "$TMP/list.out" "tessra-pki show FILE\.\.\. \[--pass-file F \| --pass-env VAR\]"
for args in "" "--pass-file" "--bogus $FIX/ca.pem" \
  "$FIX/ca.pem --pass-file $FIX/password.txt --pass-env X" "$FIX/ca.pem --pass-env TESSRA_UNSET_VAR"; do
  # shellcheck disable=SC2086
  run_tool "$TMP/usage" "$TOOL" show $args
  check "usage error '$args': exit 2, one line" \
    sh -c "[ $RC -eq 2 ] && [ \$(wc -l <'$TMP/usage.err') -eq 1 ] && [ ! -s '$TMP/usage.out' ]"
done

# The tools' one command-line form: --opt=value, "--" before a file that begins with '-', and a
# usage error that names the option and what it allows.
TESSRA_SHOW_PASS=$PASSWORD run_tool "$TMP/env-eq" "$TOOL" show --pass-env=TESSRA_SHOW_PASS \
  "$FIX/keytool_default.p12"
check "--pass-env=VAR: the same report as --pass-env VAR" \
  sh -c "[ $RC -eq 0 ] && diff '$TMP/env.out' '$TMP/env-eq.out'"
run_tool "$TMP/file-eq" "$TOOL" show "$FIX/openssl_default.p12" --pass-file="$FIX/password.txt"
check "--pass-file=F: the same report as --pass-file F" \
  sh -c "[ $RC -eq 0 ] && diff '$TMP/openssl_default.p12.out' '$TMP/file-eq.out'"
cp "$FIX/ca.pem" "$TMP/-ca.pem"
(cd "$TMP" && ${TESSRA_TOOL_EMULATOR:-} "$TOOL" show -- -ca.pem >dash.out 2>dash.err)
DASH_RC=$?
check "show -- -ca.pem: the file is shown" \
  sh -c "[ $DASH_RC -eq 0 ] && grep -q '^certificate 1 ' '$TMP/dash.out'"
usage_cases \
  "show: a file that begins with '-', no \"--\"|$TOOL show -ca.pem|^tessra-pki: unknown option -ca.pem \(options: --pass-file, --pass-env, --help, -h\)$" \
  "show: --pass-file without its value|$TOOL show $FIX/ca.pem --pass-file|--pass-file needs a value \(a file whose first line is the PKCS#12 password\)" \
  "show: --help with a value|$TOOL show --help=yes|^tessra-pki: --help takes no value$" \
  "show: two password options|$TOOL show $FIX/ca.pem --pass-env=X --pass-file $FIX/password.txt|one of --pass-file, --pass-env only"
usage_cases "show: --pass=PASSWORD, no such option|$TOOL show $FIX/ca.pem --pass=$PASSWORD|unknown option --pass \(options:"
check "show: --pass=PASSWORD: the value is not printed" sh -c "! grep -qF -- '$PASSWORD' '$TMP/usage-case.err'"

finish
