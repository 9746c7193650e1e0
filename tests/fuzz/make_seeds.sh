#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# make_seeds.sh FIXTURES OUTDIR [RECORDER]: the seed corpora of the fuzz targets, one directory
# per target under OUTDIR, from the fuzz fixture set (tests/fixtures/recipes/fuzz.sh), Debian's CA
# certificates and, with RECORDER (the fuzz_record_seeds program), server flights recorded from
# the in-process server. OUTDIR/.complete marks a finished set.
set -euo pipefail
fix=$1
out=$2
recorder=${3:-}
rm -rf "$out"
mkdir -p "$out"
cd "$out"

# A few dozen of Debian's CA certificates: a spread of names, key types and extensions.
debian_cas=()
if [ -d /usr/share/ca-certificates/mozilla ]; then
  while IFS= read -r f; do debian_cas+=("$f"); done < <(find /usr/share/ca-certificates/mozilla \
    -name '*.crt' | LC_ALL=C sort | awk 'NR % 4 == 1' | head -40)
fi

mkdir -p x509 pem pkcs7 text server_certs handshake pkcs8 pkcs12 keys validate
for f in "$fix"/*.der; do cp "$f" x509/; done
for f in "${debian_cas[@]}"; do
  openssl x509 -in "$f" -outform DER -out "x509/debian-$(basename "$f" .crt).der"
done

for f in "$fix"/*.pem; do cp "$f" pem/; done
for f in "${debian_cas[@]:0:10}"; do cp "$f" "pem/debian-$(basename "$f" .crt).pem"; done

cp "$fix"/chain.p7b "$fix"/signed.p7 "$fix"/data.p7 pkcs7/
if [ ${#debian_cas[@]} -ge 3 ]; then
  openssl crl2pkcs7 -nocrl -certfile "${debian_cas[0]}" -certfile "${debian_cas[1]}" \
    -certfile "${debian_cas[2]}" -outform DER -out pkcs7/debian-three.p7b
fi

# Text converters: a 16-bit count, then the text (see text_fuzz.cc).
printf '\x00\x08\xff\xfeA\x00B\x00\x00\x00' >text/bom_little
printf '\x00\x08\xfe\xff\x00A\x00B\x00\x00' >text/bom_big
printf '\x00\x02ABC\x00' >text/ascii_n
printf '\x00\x0a\xe8\x32\x9b\xfd\x46\x97\xd9\xec\x37' >text/gsm7_hellohello
printf '\x00\x05A\x00\xe9\x00\x00\x00' >text/latin1

# Server certificate lists: options, host name, then 16-bit-length framed certificates.
byte() { printf "\\x$(printf %02x "$1")"; }
entry() {  # FILE: its 16-bit big-endian length, then its bytes
  local n
  n=$(stat -c %s "$1")
  byte $((n >> 8))
  byte $((n & 255))
  cat "$1"
}
list() {  # NAME OPTIONS HOST CERT...
  local name=$1 options=$2 host=$3
  shift 3
  {
    byte "$options"
    byte ${#host}
    printf %s "$host"
    for c in "$@"; do entry "$c"; done
  } >"server_certs/$name"
}
list chain 0 "" "$fix/server.der" "$fix/inter.der"
list chain_with_root 0 "" "$fix/server.der" "$fix/inter.der" "$fix/root.der"
list chain_wildcard 0 "a.fuzz.test" "$fix/server.der" "$fix/inter.der"
list chain_ip 0 "127.0.0.1" "$fix/server.der" "$fix/inter.der"
list chain_callback 4 "localhost" "$fix/server.der" "$fix/inter.der"
list expired 0 "" "$fix/expired.der" "$fix/inter.der"
list ec_leaf 0 "x.example.test" "$fix/ec.der" "$fix/inter.der"
list self_signed 0 "version1.fuzz.test" "$fix/v1.der"
list tls10 1 "" "$fix/server.der" "$fix/inter.der"
list aes_sha 3 "" "$fix/server.der" "$fix/inter.der"
list long_chain 4 "" "$fix/server.der" "$fix/inter.der" "$fix/inter.der" "$fix/inter.der" \
  "$fix/inter.der" "$fix/inter.der" "$fix/inter.der" "$fix/inter.der" "$fix/inter.der" \
  "$fix/inter.der" "$fix/inter.der" "$fix/root.der"
list others 0 "dsa.fuzz.test" "$fix/dsa.der" "$fix/ed.der" "$fix/root.der"
if [ ${#debian_cas[@]} -ge 2 ]; then
  openssl x509 -in "${debian_cas[0]}" -outform DER -out debian0.der
  openssl x509 -in "${debian_cas[1]}" -outform DER -out debian1.der
  list debian 0 "" debian0.der debian1.der
  rm -f debian0.der debian1.der
fi

# PKCS#8: byte 0 even for a plain key, odd for an encrypted one (password "fuzz").
{ byte 0; cat "$fix/ec.p8.der"; } >pkcs8/plain_ec
{ byte 0; cat "$fix/server_trad.der"; } >pkcs8/traditional_rsa
{ byte 1; cat "$fix/ec_enc.p8.der"; } >pkcs8/pbes2_aes
{ byte 1; cat "$fix/ec_enc_3des.p8.der"; } >pkcs8/pkcs12_3des

# PKCS#12: files made by openssl with the targets' password "fuzz", and one with an empty one.
cp "$fix"/server.p12 "$fix"/ec_legacy.p12 "$fix"/ec_keybag.p12 "$fix"/ec_nomac.p12 \
  "$fix"/ec_empty.p12 pkcs12/

# Keys: options (bit 0 SHA-1), a certificate, a digest, a signature.
{ byte 1; entry "$fix/server.der"; cat "$fix/msg.sha1" "$fix/msg.sha1.sig"; } >keys/rsa_sha1
{ byte 9; entry "$fix/server.der"; cat "$fix/msg.sha1" "$fix/msg.sha1.sig"; } >keys/rsa_sha1_pair
{ byte 9; entry "$fix/ec.der"; cat "$fix/msg.sha1"; } >keys/ec_pair
{ byte 0; entry "$fix/server.der"; cat "$fix/msg.md5" "$fix/msg.md5.sig"; } >keys/rsa_md5
for c in ec dsa ed root; do
  { byte 1; entry "$fix/$c.der"; cat "$fix/msg.sha1" "$fix/msg.sha1.sig"; } >"keys/$c"
done

# Validation: options (bit 0 path building only, bit 1 the PEM directory), then entries of a kind
# byte (bit 0 trusted, bit 1 the certificate to check) and a framed certificate.
validation() {  # NAME OPTIONS KIND:CERT...
  local name=$1 options=$2
  shift 2
  {
    byte "$options"
    for e in "$@"; do
      byte "${e%%:*}"
      entry "$fix/${e#*:}"
    done
  } >"validate/$name"
}
validation chain 0 1:root.der 0:inter.der 2:server.der
validation chain_from_directory 2 2:server.der 0:inter.der
validation chain_path_only 1 1:root.der 1:inter.der 2:server.der
validation path_from_directory 3 2:server.der
validation expired 0 1:root.der 0:inter.der 2:expired.der
validation self_signed 0 2:v1.der
validation untrusted_root 0 0:root.der 0:inter.der 2:server.der
validation other_keys 2 0:dsa.der 2:ed.der

if [ -n "$recorder" ]; then
  "$recorder" handshake --gtest_brief=1 >recorder.log 2>&1 || { cat recorder.log >&2; exit 1; }
  rm -f recorder.log
fi
touch .complete
