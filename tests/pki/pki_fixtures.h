/* SPDX-License-Identifier: Apache-2.0 */
// Test material of the PKI toolkit: keys of the fixture set "pki" (made once per build), and
// per test case, from those keys, certificates by the real openssl CLI in a temporary directory:
// from `openssl req`/`openssl x509`, and those whose fields the CLI cannot set, built as DER with
// `openssl asn1parse -genconf` and signed with `openssl dgst -sign`. Header-only; the tests of
// every PKI family (PEM, PKCS#7, ...) may include it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "handles.h"
#include "pki.h"
#include "shell.h"
#include "temp_dir.h"

namespace tessra::test::pki {

using Bytes = std::vector<uint8_t>;

// ---- Bytes and text ----

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// read_bytes returns the content of `path` (empty when it cannot be read).
inline Bytes read_bytes(const std::string& path) { return to_bytes(read_file(path)); }

// hex renders bytes as lower-case hexadecimal without separators.
inline std::string hex(const uint8_t* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}
inline std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

// ---- Owners of the toolkit's objects and buffers (handles.h) ----

using tessra::support::DataPtr;
using tessra::support::NamePtr;
using tessra::support::TextPtr;
using tessra::support::X509Ptr;

// decode makes a certificate object of `der`, or fails the test and returns null.
inline X509Ptr decode(const Bytes& der) {
  pki_x509_rec* raw = nullptr;
  const uint32_t result =
      pki_x509_new(nullptr, der.data(), static_cast<uint32_t>(der.size()), &raw);
  EXPECT_EQ(result, PKI_SUCCESS);
  return X509Ptr(raw);
}

// subject_of makes the subject name object of `cert` (borrowing from it), or null.
inline NamePtr subject_of(pki_x509_rec* cert) {
  pki_name_rec* raw = nullptr;
  EXPECT_EQ(pki_x509_get_subject(cert, &raw), PKI_SUCCESS);
  return NamePtr(raw);
}

// ---- Certificates from the openssl CLI ----

// What the openssl CLI is asked to make.
struct CertParams {
  std::string name = "cert";  // file stem in the factory's directory
  std::string key = "rsa";    // a key kind of CertFactory::key
  std::string subject = "/CN=Test";
  std::string digest = "-sha256";  // empty for keys that sign without one (ed25519)
  std::string extensions;          // lines of the v3 extension section; empty: a version 1 cert
  std::string issuer;              // name of a certificate made before that signs this one;
                                   // empty: self-signed
  std::string serial = "0x1001";   // decimal, or hexadecimal after 0x
  std::string public_key;          // a key kind whose public key the certificate carries instead
                                   // of `key`'s; it is then self-issued (no `issuer`), still
                                   // signed with `key`
};

class CertFactory {
 public:
  const TempDir& dir() const { return dir_; }

  // key returns the path of the PEM private key of `kind` in the fixture set "pki": "rsa" (2048
  // bits), "rsa1024", "ec" (P-256), "dsa" (1024 bits), "ed25519" or "dh" (ffdhe2048, for
  // CertParams::public_key).
  std::string key(const std::string& kind) const {
    static const char* const kKinds[] = {"rsa", "rsa1024", "ec", "dsa", "ed25519", "dh"};
    bool known = false;
    for (const char* k : kKinds) known = known || kind == k;
    EXPECT_TRUE(known) << "unknown key kind " << kind;
    return fixture_path("pki/key_" + kind + ".pem");
  }

  // make has the openssl CLI make the certificate of `params`, valid from kFixtureNotBefore to
  // kFixtureNotAfter as the fixture generator's are, and returns its DER; the PEM stays at
  // pem(params.name). It is signed by `openssl ca`, as the generator signs (a version 1
  // certificate when no extension is given). OpenSSL 3.2 and later sign every certificate as
  // version 3 with key identifiers, `ca` included, unless `req` is asked for version 1
  // (-x509v1): there a version 1 certificate comes from `req`, with the same dates
  // (-not_before/-not_after, which OpenSSL 3.4 added). A forced public key is set by re-signing
  // the certificate with `x509 -force_pubkey`, its dates kept: OpenSSL 3.0 cannot issue one with
  // given dates for another issuer.
  Bytes make(const CertParams& params) {
    // The request's settings, the extensions, and a database of its own for `openssl ca`.
    const std::string ca_dir = dir_.mkdir(params.name + ".ca");
    const std::string config = dir_.write(
        params.name + ".cnf",
        "[req]\ndistinguished_name=dn\nprompt=no\nstring_mask=utf8only\nutf8=yes\n[dn]\nCN=x\n"
        "[v3]\n" +
            params.extensions + "\n[ca]\ndefault_ca=fixture\n[fixture]\ndatabase=" + ca_dir +
            "/index.txt\nserial=" + ca_dir + "/serial\nnew_certs_dir=" + ca_dir +
            "\npolicy=anything\nunique_subject=no\nemail_in_dn=yes\n[anything]\n"
            "commonName=optional\n");
    const std::string subject_key = key(params.key);
    const std::string common = " -key " + shell_quote(subject_key) + " -subj " +
                               shell_quote(params.subject) + " -utf8 -config " +
                               shell_quote(config) + " " + params.digest;
    const bool version1 = params.extensions.empty();
    if (version1 && cli_knows("req", "-x509v1")) {
      EXPECT_TRUE(cli_knows("req", "-not_before"))
          << "this openssl writes version 1 certificates only with `req -x509v1`, which takes no "
             "fixed dates here";
      const std::string signer = params.issuer.empty()
                                     ? " -x509"
                                     : " -CA " + shell_quote(pem(params.issuer)) + " -CAkey " +
                                           shell_quote(key_of_.at(params.issuer));
      run_ok("openssl req -new -x509v1" + signer + common + " -set_serial " + params.serial +
             " -not_before " + kFixtureNotBefore + " -not_after " + kFixtureNotAfter + " -out " +
             shell_quote(pem(params.name)) + " 2>&1");
    } else {
      const std::string csr = dir_.file(params.name + ".csr");
      run_ok("openssl req -new" + common + " -out " + shell_quote(csr) + " 2>&1");
      dir_.write(params.name + ".ca/index.txt", "");
      dir_.write(params.name + ".ca/serial", serial_hex(params.serial) + "\n");
      const std::string signer = params.issuer.empty()
                                     ? " -selfsign -keyfile " + shell_quote(subject_key)
                                     : " -cert " + shell_quote(pem(params.issuer)) + " -keyfile " +
                                           shell_quote(key_of_.at(params.issuer));
      const std::string md = params.digest.empty() ? "default" : params.digest.substr(1);
      run_ok("openssl ca -batch -notext -config " + shell_quote(config) + " -preserveDN -md " + md +
             (version1 ? "" : " -extensions v3") + " -startdate " + kFixtureNotBefore +
             " -enddate " + kFixtureNotAfter + signer + " -in " + shell_quote(csr) + " -out " +
             shell_quote(pem(params.name)) + " 2>&1");
    }
    if (!params.public_key.empty()) {
      EXPECT_TRUE(params.issuer.empty()) << "a certificate of a forced public key is self-issued";
      const std::string public_pem = dir_.file(params.name + "_public.pem");
      const std::string signed_pem = dir_.file(params.name + "_signed.pem");
      run_ok("openssl pkey -in " + shell_quote(key(params.public_key)) + " -pubout -out " +
             shell_quote(public_pem));
      run_ok("openssl x509 -in " + shell_quote(pem(params.name)) + " -signkey " +
             shell_quote(subject_key) + " -force_pubkey " + shell_quote(public_pem) +
             " -preserve_dates -set_serial " + params.serial + " " + params.digest + " -out " +
             shell_quote(signed_pem) + " 2>&1 && mv " + shell_quote(signed_pem) + " " +
             shell_quote(pem(params.name)));
    }
    key_of_[params.name] = subject_key;
    run_ok("openssl x509 -in " + shell_quote(pem(params.name)) + " -outform DER -out " +
           shell_quote(der(params.name)));
    return read_bytes(der(params.name));
  }

  // assemble builds a certificate as DER with `openssl asn1parse -genconf`. `sections` is a
  // genconf text whose section [tbs] is the TBSCertificate and whose section [sigalg] is the
  // signature algorithm (both may refer to further sections; "$PUBKEY" stands for the hex of the
  // RSA public key of key kind "rsa", for a BIT STRING). The TBSCertificate is signed with that key
  // over SHA-256 by `openssl dgst -sign`, then certificate = SEQUENCE { tbs, sigalg, signature }.
  //
  // A time that is not DER (no seconds, say) is written "RAWUTC:2401011200Z" or
  // "RAWGEN:203401010000Z": OpenSSL 3.2 and later refuse to generate such a time, so it is made
  // as an IA5String of the same text whose tag is then turned into the time's own.
  Bytes assemble(const std::string& name, std::string sections) {
    const std::string rsa = key("rsa");
    const std::string public_der = fixture_path("pki/rsa_public.der");
    for (std::size_t at; (at = sections.find("$PUBKEY")) != std::string::npos;) {
      sections.replace(at, 7, hex(read_bytes(public_der)));
    }
    std::vector<std::pair<uint8_t, std::string>> raw_times;
    for (const auto& [token, tag] : {std::pair{"RAWUTC:", 0x17}, std::pair{"RAWGEN:", 0x18}}) {
      for (std::size_t at; (at = sections.find(token)) != std::string::npos;) {
        const std::size_t end = sections.find('\n', at);
        raw_times.emplace_back(tag, sections.substr(at + 7, end - at - 7));
        sections.replace(at, 7, "IA5STRING:");
      }
    }
    const std::string tbs_config = dir_.write(name + "_tbs.cnf", "asn1=SEQUENCE:tbs\n" + sections);
    const std::string tbs = dir_.file(name + "_tbs.der");
    run_ok("openssl asn1parse -noout -genconf " + shell_quote(tbs_config) + " -out " +
           shell_quote(tbs) + " 2>&1");
    retag(tbs, raw_times);
    const std::string signature = dir_.file(name + ".sig");
    run_ok("openssl dgst -sha256 -sign " + shell_quote(rsa) + " -out " + shell_quote(signature) +
           " " + shell_quote(tbs) + " 2>&1");
    const std::string cert_config =
        dir_.write(name + ".cnf",
                   "asn1=SEQUENCE:certificate\n[certificate]\ntbs=SEQUENCE:tbs\n"
                   "alg=SEQUENCE:sigalg\nsignature=FORMAT:HEX,BITSTRING:" +
                       hex(read_bytes(signature)) + "\n" + sections);
    run_ok("openssl asn1parse -noout -genconf " + shell_quote(cert_config) + " -out " +
           shell_quote(der(name)) + " 2>&1");
    retag(der(name), raw_times);
    return read_bytes(der(name));
  }

  std::string pem(const std::string& name) const { return dir_.file(name + ".pem"); }
  std::string der(const std::string& name) const { return dir_.file(name + ".der"); }

 private:
  // retag gives each IA5String of the DER file at `path` whose text is one of `times` the tag
  // that goes with it.
  void retag(const std::string& path, const std::vector<std::pair<uint8_t, std::string>>& times) {
    if (times.empty()) return;
    std::string der = read_file(path);
    for (const auto& [tag, text] : times) {
      const std::string encoded = std::string{'\x16', static_cast<char>(text.size())} + text;
      const std::size_t at = der.find(encoded);
      ASSERT_NE(at, std::string::npos) << text;
      der[at] = static_cast<char>(tag);
    }
    dir_.write(path.substr(dir_.path().size() + 1), der);
  }

  // serial_hex gives a serial of CertParams as `openssl ca`'s serial file holds it: hexadecimal
  // digits, an even number of them.
  static std::string serial_hex(const std::string& serial) {
    std::string digits;
    if (serial.starts_with("0x")) {
      digits = serial.substr(2);
    } else {
      char text[32];
      std::snprintf(text, sizeof text, "%llx", std::stoull(serial));
      digits = text;
    }
    if (digits.size() % 2 != 0) digits.insert(0, "0");
    return digits;
  }

  // cli_knows tells whether `openssl command` lists `option` in its help.
  static bool cli_knows(const std::string& command, const std::string& option) {
    static std::map<std::string, std::string> help;
    auto [at, made] = help.try_emplace(command);
    if (made) at->second = run("openssl " + command + " -help 2>&1").output;
    return at->second.find(" " + option + " ") != std::string::npos;
  }

  TempDir dir_;
  std::map<std::string, std::string> key_of_;
};

// factory returns the test program's one factory.
inline CertFactory& factory() {
  static CertFactory* instance = new CertFactory();
  return *instance;
}

// Destroys the factory (and its directory) when the program's tests end.
struct FactoryCleanup : ::testing::Environment {
  void TearDown() override { delete &factory(); }
};
inline ::testing::Environment* const kFactoryCleanup =
    ::testing::AddGlobalTestEnvironment(new FactoryCleanup);

// A TBSCertificate for CertFactory::assemble: version 3, issuer "CN=Gen", an RSA key, and the
// fields below as genconf values.
struct TbsParams {
  std::string version = "2";  // 0, 1 or 2 for versions 1 to 3
  std::string not_before = "UTCTIME:240101000000Z";
  std::string not_after = "UTCTIME:340101000000Z";
  std::string signature_oid = "sha256WithRSAEncryption";
  std::string subject = "SEQUENCE:name";  // "CN=Gen", or a section of extra_sections
  std::string more;            // further [tbs] lines, such as "issuer_uid=IMPLICIT:1C,..."
  std::string extra_sections;  // sections that `subject` or `more` refer to
};

// tbs_sections renders `params` as the genconf text that CertFactory::assemble takes.
inline std::string tbs_sections(const TbsParams& params) {
  return "[tbs]\nversion=EXPLICIT:0C,INTEGER:" + params.version +
         "\nserial=INTEGER:0x01020304\n"
         "sigalg=SEQUENCE:sigalg\nissuer=SEQUENCE:name\nvalidity=SEQUENCE:validity\n"
         "subject=" +
         params.subject + "\nspki=SEQUENCE:spki\n" + params.more +
         "\n[sigalg]\nalg=OID:" + params.signature_oid +
         "\nparam=NULL\n[validity]\nnot_before=" + params.not_before +
         "\nnot_after=" + params.not_after +
         "\n[name]\nrdn=SET:rdn\n[rdn]\nattr=SEQUENCE:cn\n[cn]\ntype=OID:commonName\n"
         "value=UTF8:Gen\n[spki]\nalg=SEQUENCE:rsaalg\nkey=FORMAT:HEX,BITSTRING:$PUBKEY\n"
         "[rsaalg]\nalg=OID:rsaEncryption\nparam=NULL\n" +
         params.extra_sections;
}

// name_sections renders a Name as genconf section `section`: one RDN per attribute, in order,
// each given as (attribute OID name, genconf value such as "BMPSTRING:Hello").
inline std::string name_sections(
    const std::string& section,
    const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::string head = "[" + section + "]\n";
  std::string rest;
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    const std::string rdn = section + "_rdn" + std::to_string(i);
    const std::string atv = section + "_atv" + std::to_string(i);
    head += "rdn" + std::to_string(i) + "=SET:" + rdn + "\n";
    rest += "[" + rdn + "]\natv=SEQUENCE:" + atv + "\n[" + atv +
            "]\ntype=OID:" + attributes[i].first + "\nvalue=" + attributes[i].second + "\n";
  }
  return head + rest;
}

}  // namespace tessra::test::pki
