/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The text functions and the peer-identity helper of the shipped library, through the public
 * headers only: every result code of the TLS adapter and of the PKI toolkit by its macro name and
 * meaning, every warning bit of both families by name, "unknown" for everything else, and
 * sec_ssl_make_peer_identity against its stated definition. One line is printed per failed check
 * and one summary line; the exit status is non-zero when any check fails.
 */
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "pki.h"
#include "pki_validate.h"
#include "sec_ssl.h"

#include "c_test_support.h"

/* The result is right only for a real array whose size is visible. Given a pointer it would divide
   the pointer's size instead, which is why macro_value and test_bits take their counts as separate
   parameters. */
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* ---- the rows as the interface defines them ---- */

struct ssl_row {
  /* Signed, because this family has negative codes down to -4105, while the toolkit's rows use an
     unsigned code. */
  int32_t code;
  /* Doubles as the key by which macro_value finds the header's macro, so it must match the macro's
     spelling exactly. */
  const char* name;
  /* Compared in full with strcmp, so a change of wording, spacing or punctuation in the library's
     text has to be repeated here. */
  const char* text;
};

/* These rows drive both the exact checks and, through is_ssl_code, the sweep that decides which
   codes must be unknown. A new code therefore needs a row here and an entry in kSslMacros, and
   must not stay in the list of unknown codes in test_ssl_results. Adjacent string literals join
   without a separator, so the space at the end of a broken line is part of the expected text. */
static const struct ssl_row kSslRows[] = {
    {0, "SEC_SSL_OK", "success; false"},
    {1, "SEC_SSL_ERR_NO_OBJECT",
     "the handle's OpenSSL object is missing; true for queries; a null argument to a "
     "session-cache operation"},
    {2, "SEC_SSL_ERR_INVALID_PARAM",
     "invalid parameter, or an option that is not supported (a caller-supplied random "
     "generator)"},
    {3, "SEC_SSL_ERR_BUFFER_TOO_SMALL",
     "the caller's buffer is too small; the needed length is written back"},
    {6, "SEC_SSL_ERR_OUTPUT_TOO_SMALL", "the caller's output buffer is too small"},
    {11, "SEC_SSL_ERR_NO_MEMORY", "out of memory"},
    {545, "SEC_SSL_ERR_BAD_FILE",
     "a file cannot be used: a CA file that cannot be opened or read or holds something other "
     "than certificates, or a key container that cannot be decoded"},
    {4095, "SEC_SSL_ERR_OPENSSL",
     "an OpenSSL operation failed (protocol or transport error, or a library call that reported "
     "failure)"},
    {4098, "SEC_SSL_ERR_BAD_SIDE", "the operation does not fit the context's side"},
    {4102, "SEC_SSL_ERR_BAD_KEY", "a private-key container could not be decrypted or decoded"},
    {4110, "SEC_SSL_ERR_CLOSED", "the peer closed the TLS connection (close-notify received)"},
    {4113, "SEC_SSL_ERR_EMPTY_CA_FILE", "an empty CA file"},
    {4115, "SEC_SSL_ERR_NO_SESSION_ENTRY", "no session-cache entry has the given key"},
    {4121, "SEC_SSL_ERR_NOT_TLSV1", "the connection's protocol version is not TLSv1"},
    {4126, "SEC_SSL_STATUS_NO_PEER_CERT",
     "verification summary: the peer sent no certificate; also a PEM CA file that OpenSSL cannot "
     "read on a server context"},
    {4127, "SEC_SSL_STATUS_UNKNOWN_ISSUER",
     "verification summary: a certificate whose warning word is exactly the unknown-issuer "
     "warning"},
    {4128, "SEC_SSL_ERR_CERT_VERIFY", "the peer's certificate failed verification"},
    {4130, "SEC_ERROR_SSL_NULL_CB", "read_callback or write_callback of the context is not set"},
    {4144, "SEC_SSL_ERR_NOT_READY", "no finished handshake, no session or no current cipher yet"},
    {4149, "SEC_ERROR_SSL_READ_REQUIRED",
     "OpenSSL holds decrypted application data that the client has not read yet; read it first"},
    {4152, "SEC_SSL_ERR_NO_AUTH_MODES", "an empty list of client-authentication modes"},
    {4156, "SEC_SSL_STATUS_CERT_WARNING",
     "verification summary: a validity, date-field or revocation error, or another warning"},
    {61441, "SEC_SSL_ERR_CACHE_NO_MEMORY", "the session cache ran out of memory"},
    {-1, "SEC_SSL_ERR_REGISTRY", "registry full, or record not registered (internal to the frame)"},
    {-4, "SEC_SSL_ERR_WOULD_BLOCK",
     "the operation would block: the transport had no data or no room; call again when it is "
     "ready. Transport callbacks return the same value when they would block"},
    {-127, "SEC_ERROR_NULL_PTR",
     "a null handle or argument, or (connections) a missing OpenSSL object"},
    {-128, "SEC_SSL_ERR_NO_FILE", "a file does not exist or cannot be opened"},
    {-256, "SEC_SSL_ERR_WANT_CLIENT_CERT",
     "OpenSSL waits for a client certificate to be chosen (the handshake is suspended in the "
     "client-certificate callback)"},
    {-4105, "SEC_SSL_ERR_UNKNOWN_KIND",
     "OpenSSL reported an error kind that the adapter does not know, for a negative operation "
     "result"},
};

/* Kept apart from ssl_row because the toolkit's codes are unsigned; name and text play the same
   parts as there. */
struct pki_row {
  uint32_t code;
  const char* name;
  const char* text;
};

/* The gaps matter as much as the rows: 7 and 14 have none, so is_pki_code gives 0 for them and the
   sweep in test_pki_results demands "unknown". */
static const struct pki_row kPkiRows[] = {
    {0, "PKI_SUCCESS", "success"},
    {1, "PKI_ERROR_FAILURE",
     "general failure: an OpenSSL operation failed, or the operation is not supported; a failed "
     "signature check; pki_err_convert always gives it"},
    {2, "PKI_ERROR_NO_MEMORY", "out of memory"},
    {3, "PKI_ERROR_INVALID_OBJECT", "invalid object: the object's check function failed"},
    {4, "PKI_ERROR_NOT_FOUND",
     "nothing (more) found: no further PEM block, no further PKCS#12 bag"},
    {5, "PKI_ERROR_WRONG_PASSWORD",
     "wrong password: a PKCS#12 integrity check or a PKCS#8 decryption failed"},
    {6, "PKI_ERROR_LINK_FILE", "a hash-link file cannot be written"},
    {8, "PKI_ERROR_INVALID_ARG", "invalid argument: a required pointer is null or a length is 0"},
    {9, "PKI_ERROR_NO_EXTENSION",
     "the certificate has no such extension (basic constraints, extended key usage, OCSP "
     "access)"},
    {10, "PKI_ERROR_NO_ISSUER_UID", "the certificate has no issuer unique identifier"},
    {11, "PKI_ERROR_NO_SUBJECT_UID", "the certificate has no subject unique identifier"},
    {12, "PKI_ERROR_DECODE",
     "the data cannot be decoded or is not supported: DER or PEM decoding failed, a signature "
     "algorithm outside the supported set, a key of the wrong type, unexpected content"},
    {13, "PKI_ERROR_PEM_TYPE", "a PEM block of a type that is not accepted"},
    {15, "PKI_ERROR_TOO_LARGE", "the input is larger than 10240 bytes"},
};

/* One type serves both warning families, which lets test_bits check either table with the same
   code. */
struct bit_row {
  uint32_t bit;
  const char* name;
};

/* Each row holds exactly one set bit, and no bit occurs twice. test_bits gathers them into a mask
   and takes the bits outside it as unknown; it also combines the first two rows, so a table needs
   at least two. */
static const struct bit_row kSslBits[] = {
    {0x00000008u, "SEC_SSL_WARN_CRITICAL_EXTENSION"},
    {0x00000010u, "SEC_SSL_WARN_VALIDITY"},
    {0x00000020u, "SEC_SSL_WARN_INVALID_CA"},
    {0x00000100u, "SEC_SSL_WARN_PATH_LENGTH"},
    {0x00000200u, "SEC_SSL_WARN_UNKNOWN_ISSUER"},
    {0x00000400u, "SEC_SSL_WARN_SIGNATURE"},
    {0x00200000u, "SEC_SSL_WARN_UNREADABLE"},
    {0x00400000u, "SEC_SSL_WARN_CRL_TIME_FIELD"},
    {0x00800000u, "SEC_SSL_WARN_CRL_EXPIRED"},
    {0x01000000u, "SEC_SSL_WARN_REJECTED"},
    {0x02000000u, "SEC_SSL_WARN_NO_CRL_SIGN"},
    {0x04000000u, "SEC_SSL_WARN_CRL_CRITICAL_EXTENSION"},
    {0x08000000u, "SEC_SSL_WARN_PROXY"},
    {0x10000000u, "SEC_SSL_WARN_INVALID_EXTENSION"},
    {0x20000000u, "SEC_SSL_WARN_POLICY"},
    {0x40000000u, "SEC_SSL_WARN_BAD_DOMAIN"},
};

/* The same bit can mean different things in the two families: 0x200 is the self-signed warning
   here but the unknown-issuer warning in kSslBits. Each table must therefore be paired with the
   name function of its own family. */
static const struct bit_row kPkiBits[] = {
    {0x00000004u, "PKI_VALIDATE_WARN_PATH_LENGTH"},
    {0x00000008u, "PKI_VALIDATE_WARN_CRITICAL_EXTENSION"},
    {0x00000010u, "PKI_VALIDATE_WARN_VALIDITY"},
    {0x00000040u, "PKI_VALIDATE_WARN_NO_CERT_SIGN"},
    {0x00000200u, "PKI_VALIDATE_WARN_SELF_SIGNED"},
    {0x00000400u, "PKI_VALIDATE_WARN_SIGNATURE"},
    {0x00002000u, "PKI_VALIDATE_WARN_REVOKED"},
    {0x00004000u, "PKI_VALIDATE_WARN_CRL_SIGNATURE"},
    {0x00008000u, "PKI_VALIDATE_WARN_CRL_VALIDITY"},
    {0x00020000u, "PKI_VALIDATE_WARN_NO_ISSUER"},
    {0x00040000u, "PKI_VALIDATE_WARN_UNREADABLE"},
    {0x00080000u, "PKI_VALIDATE_WARN_CRL_TIME_FIELD"},
    {0x00100000u, "PKI_VALIDATE_WARN_INVALID_CA"},
    {0x00200000u, "PKI_VALIDATE_WARN_REJECTED"},
    {0x00400000u, "PKI_VALIDATE_WARN_NO_CRL_SIGN"},
    {0x00800000u, "PKI_VALIDATE_WARN_CRL_CRITICAL_EXTENSION"},
    {0x01000000u, "PKI_VALIDATE_WARN_PROXY"},
    {0x02000000u, "PKI_VALIDATE_WARN_INVALID_EXTENSION"},
    {0x04000000u, "PKI_VALIDATE_WARN_POLICY"},
};

/* The header's macros, each with its own spelling: its value must be the row of that name. */
struct macro {
  /* 64 bits wide so that negative int32_t codes and the full uint32_t range both fit unchanged,
     and comparing with either kind of row cannot confuse a negative code with a large unsigned
     one. */
  int64_t value;
  const char* name;
};
/* The # operator takes the argument as it is spelled, while (m) is expanded to its value.
   MACRO(PKI_ERROR_DECODE) thus pairs the header's number with the string "PKI_ERROR_DECODE", and
   the row check then expects that number to be 12. Wrapping this in another macro that expands its
   argument first would lose the name. */
#define MACRO(m) \
  { (int64_t)(m), #m }

/* The order is free, since lookup goes by name. A macro that the header does not define stops the
   build, and one left out here fails its row's check. Second names such as SEC_SSL_TRUE stay out:
   they have no row, and would upset the comparison of the two counts. */
static const struct macro kSslMacros[] = {
    MACRO(SEC_SSL_OK),
    MACRO(SEC_SSL_ERR_NO_OBJECT),
    MACRO(SEC_SSL_ERR_INVALID_PARAM),
    MACRO(SEC_SSL_ERR_BUFFER_TOO_SMALL),
    MACRO(SEC_SSL_ERR_OUTPUT_TOO_SMALL),
    MACRO(SEC_SSL_ERR_NO_MEMORY),
    MACRO(SEC_SSL_ERR_BAD_FILE),
    MACRO(SEC_SSL_ERR_OPENSSL),
    MACRO(SEC_SSL_ERR_BAD_SIDE),
    MACRO(SEC_SSL_ERR_BAD_KEY),
    MACRO(SEC_SSL_ERR_CLOSED),
    MACRO(SEC_SSL_ERR_EMPTY_CA_FILE),
    MACRO(SEC_SSL_ERR_NO_SESSION_ENTRY),
    MACRO(SEC_SSL_ERR_NOT_TLSV1),
    MACRO(SEC_SSL_STATUS_NO_PEER_CERT),
    MACRO(SEC_SSL_STATUS_UNKNOWN_ISSUER),
    MACRO(SEC_SSL_ERR_CERT_VERIFY),
    MACRO(SEC_ERROR_SSL_NULL_CB),
    MACRO(SEC_SSL_ERR_NOT_READY),
    MACRO(SEC_ERROR_SSL_READ_REQUIRED),
    MACRO(SEC_SSL_ERR_NO_AUTH_MODES),
    MACRO(SEC_SSL_STATUS_CERT_WARNING),
    MACRO(SEC_SSL_ERR_CACHE_NO_MEMORY),
    MACRO(SEC_SSL_ERR_REGISTRY),
    MACRO(SEC_SSL_ERR_WOULD_BLOCK),
    MACRO(SEC_ERROR_NULL_PTR),
    MACRO(SEC_SSL_ERR_NO_FILE),
    MACRO(SEC_SSL_ERR_WANT_CLIENT_CERT),
    MACRO(SEC_SSL_ERR_UNKNOWN_KIND),
};

/* Values come from the header and expected numbers from kPkiRows. Keeping the two apart is what
   makes the comparison meaningful, so no number should be copied from one to the other. */
static const struct macro kPkiMacros[] = {
    MACRO(PKI_SUCCESS),
    MACRO(PKI_ERROR_FAILURE),
    MACRO(PKI_ERROR_NO_MEMORY),
    MACRO(PKI_ERROR_INVALID_OBJECT),
    MACRO(PKI_ERROR_NOT_FOUND),
    MACRO(PKI_ERROR_WRONG_PASSWORD),
    MACRO(PKI_ERROR_LINK_FILE),
    MACRO(PKI_ERROR_INVALID_ARG),
    MACRO(PKI_ERROR_NO_EXTENSION),
    MACRO(PKI_ERROR_NO_ISSUER_UID),
    MACRO(PKI_ERROR_NO_SUBJECT_UID),
    MACRO(PKI_ERROR_DECODE),
    MACRO(PKI_ERROR_PEM_TYPE),
    MACRO(PKI_ERROR_TOO_LARGE),
};

/* Must have as many entries as kSslBits; test_bits checks the counts first and then looks up each
   row's name here. */
static const struct macro kSslBitMacros[] = {
    MACRO(SEC_SSL_WARN_CRITICAL_EXTENSION),
    MACRO(SEC_SSL_WARN_VALIDITY),
    MACRO(SEC_SSL_WARN_INVALID_CA),
    MACRO(SEC_SSL_WARN_PATH_LENGTH),
    MACRO(SEC_SSL_WARN_UNKNOWN_ISSUER),
    MACRO(SEC_SSL_WARN_SIGNATURE),
    MACRO(SEC_SSL_WARN_UNREADABLE),
    MACRO(SEC_SSL_WARN_CRL_TIME_FIELD),
    MACRO(SEC_SSL_WARN_CRL_EXPIRED),
    MACRO(SEC_SSL_WARN_REJECTED),
    MACRO(SEC_SSL_WARN_NO_CRL_SIGN),
    MACRO(SEC_SSL_WARN_CRL_CRITICAL_EXTENSION),
    MACRO(SEC_SSL_WARN_PROXY),
    MACRO(SEC_SSL_WARN_INVALID_EXTENSION),
    MACRO(SEC_SSL_WARN_POLICY),
    MACRO(SEC_SSL_WARN_BAD_DOMAIN),
};

/* Entries pair with kPkiBits by name, so the two-column layout has no bearing on the checks.
   PKI_VALIDATE_WARN_UNLISTED is absent because it is a second name for a bit already listed, and
   main checks it separately. */
static const struct macro kPkiBitMacros[] = {
    MACRO(PKI_VALIDATE_WARN_PATH_LENGTH),  MACRO(PKI_VALIDATE_WARN_CRITICAL_EXTENSION),
    MACRO(PKI_VALIDATE_WARN_VALIDITY),     MACRO(PKI_VALIDATE_WARN_NO_CERT_SIGN),
    MACRO(PKI_VALIDATE_WARN_SELF_SIGNED),  MACRO(PKI_VALIDATE_WARN_SIGNATURE),
    MACRO(PKI_VALIDATE_WARN_REVOKED),      MACRO(PKI_VALIDATE_WARN_CRL_SIGNATURE),
    MACRO(PKI_VALIDATE_WARN_CRL_VALIDITY), MACRO(PKI_VALIDATE_WARN_NO_ISSUER),
    MACRO(PKI_VALIDATE_WARN_UNREADABLE),   MACRO(PKI_VALIDATE_WARN_CRL_TIME_FIELD),
    MACRO(PKI_VALIDATE_WARN_INVALID_CA),   MACRO(PKI_VALIDATE_WARN_REJECTED),
    MACRO(PKI_VALIDATE_WARN_NO_CRL_SIGN),  MACRO(PKI_VALIDATE_WARN_CRL_CRITICAL_EXTENSION),
    MACRO(PKI_VALIDATE_WARN_PROXY),        MACRO(PKI_VALIDATE_WARN_INVALID_EXTENSION),
    MACRO(PKI_VALIDATE_WARN_POLICY),
};

/* ---- helpers ---- */

static int same(const char* got, const char* want) { return got != NULL && strcmp(got, want) == 0; }

static void check_text(const char* got, const char* want, const char* what, long value) {
  /* Longer results are cut off by snprintf, which shortens only the printed detail; the comparison
     below uses the complete strings. */
  char where[96];
  /* Passing NULL to %s is undefined, so a missing result is printed as a word, and same() then
     counts it as a mismatch. */
  snprintf(where, sizeof where, "%ld: got \"%s\"", value, got != NULL ? got : "(null)");
  check_at(same(got, want), what, where);
}

/* The value of the macro named `name` in `macros`, and whether there is one. */
static int macro_value(const struct macro* macros, size_t count, const char* name, int64_t* out) {
  for (size_t i = 0; i < count; ++i) {
    /* The first match wins. When nothing matches, *out is left alone, so callers must look at the
       return value before they use it. */
    if (strcmp(macros[i].name, name) == 0) {
      *out = macros[i].value;
      return 1;
    }
  }
  return 0;
}

/* Returns exactly 1 or 0, because the sweep compares it directly with the result of a !=
   expression. The 64-bit parameter keeps the sign of negative codes. */
static int is_ssl_code(int64_t code) {
  for (size_t i = 0; i < COUNT(kSslRows); ++i) {
    if (kSslRows[i].code == code) return 1;
  }
  return 0;
}

/* Like is_ssl_code, but the row's code is unsigned and widens to int64_t without changing, so a
   negative argument can never match. */
static int is_pki_code(int64_t code) {
  for (size_t i = 0; i < COUNT(kPkiRows); ++i) {
    if (kPkiRows[i].code == code) return 1;
  }
  return 0;
}

/* ---- result codes ---- */

static void test_ssl_results(void) {
  for (size_t i = 0; i < COUNT(kSslRows); ++i) {
    const struct ssl_row* row = &kSslRows[i];
    int64_t value = 0;
    check_text(sec_ssl_result_name(row->code), row->name, "sec_ssl_result_name", row->code);
    check_text(sec_ssl_result_text(row->code), row->text, "sec_ssl_result_text", row->code);
    /* The && makes the lookup finish before value is read, and skips the comparison when the name
       is not found. Without the return value in the condition, a missing macro would pass for the
       row with code 0, since value starts at 0. */
    check_at(macro_value(kSslMacros, COUNT(kSslMacros), row->name, &value) && value == row->code,
             "the header's macro has the row's value", row->name);
  }
  /* The loop has shown that each row has its macro; equal counts then reveal an added macro
     without a row, which the loop alone would not notice. */
  check_that(COUNT(kSslMacros) == COUNT(kSslRows), "one macro per row");
  /* The second names of 1 and 4126 give the first. */
  check_text(sec_ssl_result_name(SEC_SSL_TRUE), "SEC_SSL_ERR_NO_OBJECT", "the name of true", 1);
  check_text(sec_ssl_result_name(SEC_SSL_ERR_CACHE_NULL_ARG), "SEC_SSL_ERR_NO_OBJECT",
             "the name of a cache's null argument", 1);
  check_text(sec_ssl_result_name(SEC_SSL_ERR_NO_CA_NAMES), "SEC_SSL_STATUS_NO_PEER_CERT",
             "the name of no CA names", 4126);
  /* Everything else is unknown, never NULL. */
  {
    /* Mostly direct neighbours of real codes, such as 544 and 546 around 545 or -126 and -129
       around the pair -127 and -128, to catch ranges that reach one too far. The two int32_t
       limits lie outside the sweep below, so this list is where they are tested. */
    const int32_t others[] = {4,    5,     7,     12,    544,   546,       4096,     4129,
                              4157, 61440, 61442, 65535, -2,    -3,        -5,       -126,
                              -129, -255,  -257,  -4104, -4106, INT32_MAX, INT32_MIN};
    for (size_t i = 0; i < COUNT(others); ++i) {
      check_text(sec_ssl_result_name(others[i]), "unknown", "name of an unknown code", others[i]);
      check_text(sec_ssl_result_text(others[i]), "unknown", "text of an unknown code", others[i]);
    }
  }
  /* The range covers all rows, from -4105 to 61441, with a margin on both sides. */
  for (int32_t code = -5000; code <= 65536; ++code) {
    const char* name = sec_ssl_result_name(code);
    const char* text = sec_ssl_result_text(code);
    /* Both sides of the comparison are 0 or 1. For 545 a name other than "unknown" gives 1 and
       is_ssl_code gives 1, so they agree; for 546 both must be 0. The NULL tests come first
       because strcmp must not receive NULL. */
    if (name == NULL || text == NULL || (strcmp(name, "unknown") != 0) != is_ssl_code(code)) {
      check_at(0, "a name for exactly the codes of the interface", "sweep");
      /* Stops at the first mismatch, since a systematic error could otherwise print tens of
         thousands of lines. */
      break;
    }
  }
}

static void test_pki_results(void) {
  for (size_t i = 0; i < COUNT(kPkiRows); ++i) {
    const struct pki_row* row = &kPkiRows[i];
    int64_t value = 0;
    check_text(pki_result_name(row->code), row->name, "pki_result_name", (long)row->code);
    check_text(pki_result_text(row->code), row->text, "pki_result_text", (long)row->code);
    check_at(macro_value(kPkiMacros, COUNT(kPkiMacros), row->name, &value) && value == row->code,
             "the header's macro has the row's value", row->name);
  }
  check_that(COUNT(kPkiMacros) == COUNT(kPkiRows), "one macro per row");
  /* Covers the rows, which end at 15, and a wide stretch of codes above them. The index is
     unsigned to match the toolkit's parameter type. */
  for (uint32_t code = 0; code < 1000; ++code) {
    const char* name = pki_result_name(code);
    const char* text = pki_result_text(code);
    /* The text is held to the same rule as the name: "unknown" exactly when the code has no row.
       That works because no row uses "unknown" as its own text. */
    if (name == NULL || text == NULL || (strcmp(name, "unknown") != 0) != is_pki_code(code) ||
        (strcmp(text, "unknown") != 0) != is_pki_code(code)) {
      check_at(0, "a name and a text for exactly the codes of the toolkit", "sweep");
      break;
    }
  }
  check_text(pki_result_name(7), "unknown", "7 is never returned", 7);
  check_text(pki_result_name(14), "unknown", "14 is never returned", 14);
  /* Lies far beyond the sweep. The -1 is only the label printed on failure and is not passed to
     the library. */
  check_text(pki_result_text(UINT32_MAX), "unknown", "the largest value", -1);
}

/* ---- warning bits ---- */

static void test_bits(const char* family, const struct bit_row* rows, size_t count,
                      const struct macro* macros, size_t macro_count,
                      const char* (*name_of)(uint32_t)) {
  /* Collects the family's known bits, so that the second loop can tell which single bits must have
     no name. */
  uint32_t all = 0;
  check_at(macro_count == count, "one macro per bit", family);
  for (size_t i = 0; i < count; ++i) {
    int64_t value = 0;
    check_text(name_of(rows[i].bit), rows[i].name, family, (long)rows[i].bit);
    /* value is 64 bits wide and the row's bit unsigned, so the comparison is exact even for high
       bits. As in the result tests, value counts only if the lookup succeeded. */
    check_at(macro_value(macros, macro_count, rows[i].name, &value) && value == rows[i].bit,
             "the header's macro has the row's value", rows[i].name);
    all |= rows[i].bit;
  }
  /* Every other single bit, 0 and words of several bits are unknown. */
  for (int shift = 0; shift < 32; ++shift) {
    /* The cast comes before the shift: shifting a plain int 1 by 31 would overflow a 32-bit signed
       int. */
    const uint32_t bit = (uint32_t)1 << shift;
    /* Known bits are skipped because the first loop has already checked their names. In the TLS
       family, for example, 0x1 must be unknown while 0x8 is passed over. */
    if ((all & bit) == 0) check_text(name_of(bit), "unknown", family, (long)bit);
  }
  check_text(name_of(0), "unknown", family, 0);
  /* Catches a function that tests whether a bit is set instead of comparing the whole word. For
     the TLS table the argument is 0x08 | 0x10 = 0x18, which must not yield the name of either bit. */
  check_text(name_of(rows[0].bit | rows[1].bit), "unknown", family,
             (long)(rows[0].bit | rows[1].bit));
  /* The union of the rows, 0x7FE00738 for the TLS table and 0x07FEE65C for the toolkit's, is again
     a word of several bits and so has no name. */
  check_text(name_of(all), "unknown", family, (long)all);
  check_text(name_of(UINT32_MAX), "unknown", family, -1);
}

/* ---- peer identities ---- */

/* The definition: SHA-256 over each value as a 4-byte big-endian length and its bytes, the port
 * as its two big-endian bytes, a NULL server name as the length 0xFFFFFFFF alone. */
static void expected_identity(const char* host, uint16_t port, const char* name, uint8_t out[32]) {
  /* Nothing below checks for overflow. The framing takes 14 bytes (two lengths of 4 and a port
     field of 6), so host and name together may have at most 498. The longest row in test_identity
     needs 4 + 9 + 6 + 4 + 39 = 62 bytes in all. */
  uint8_t input[512];
  size_t n = 0;
  const char* texts[2] = {host, name};
  for (int t = 0; t < 2; ++t) {
    /* Keeps NULL apart from "": an empty name has length 0, a missing one 0xFFFFFFFF, and neither
       is followed by bytes. */
    const uint32_t length = texts[t] != NULL ? (uint32_t)strlen(texts[t]) : 0xFFFFFFFFu;
    /* Written by shifts, so the byte order does not depend on the machine. The length of "ab"
       becomes 00 00 00 02. */
    input[n++] = (uint8_t)(length >> 24);
    input[n++] = (uint8_t)(length >> 16);
    input[n++] = (uint8_t)(length >> 8);
    input[n++] = (uint8_t)length;
    /* For NULL, length is only a marker; using it as a byte count would run far past the buffer. */
    if (texts[t] != NULL) {
      memcpy(input + n, texts[t], length);
      n += length;
    }
    /* The port belongs between the host and the name, so it is added after the first pass only. */
    if (t == 0) {
      /* The port is framed like the texts, with its own length of 2 in front. Port 0x6364 becomes
         00 00 00 02 63 64. */
      const uint8_t field[6] = {0, 0, 0, 2, (uint8_t)(port >> 8), (uint8_t)port};
      memcpy(input + n, field, sizeof field);
      n += sizeof field;
    }
  }
  unsigned int len = 0;
  /* If the digest cannot be computed, out still gets defined contents, so the caller's comparison
     does not read uninitialised bytes. */
  if (EVP_Digest(input, n, out, &len, EVP_sha256(), NULL) != 1 || len != 32) memset(out, 0, 32);
}

static void test_identity(void) {
  struct triple {
    const char* host;
    /* An ordinary number, not in network byte order; 7275 is 0x1C6B and enters the digest as 1C
       6B. */
    uint16_t port;
    /* May be NULL, which is a different value from an empty string. */
    const char* name;
  };
  /* Pairs that plain concatenation would merge, a NULL name beside "" and beside the host,
   * ports whose bytes trade places, the H-SLP name (longer than an identity). */
  static const struct triple kTriples[] = {
      {"ab", 0x6364, "e"},
      {"a", 0x6263, "de"},
      {"abc", 0x6465, ""},
      {"127.0.0.1", 0x1C6B, "h-slp.mnc001.mcc310.pub.3gppnetwork.org"}, /* 7275, the SUPL port */
      {"127.0.0.1", 7275, NULL},
      {"127.0.0.1", 7275, ""},
      {"127.0.0.1", 7275, "127.0.0.1"},
      {"127.0.0.1", 0x6B1C, "h-slp.mnc001.mcc310.pub.3gppnetwork.org"},
      {"localhost", 7275, "h-slp.mnc001.mcc310.pub.3gppnetwork.org"},
      {"", 0, NULL},
      {"", 0, ""},
  };
  /* The identities of all rows are kept, because each new one is compared with those before it. */
  uint8_t ids[COUNT(kTriples)][32];
  for (size_t i = 0; i < COUNT(kTriples); ++i) {
    const struct triple* t = &kTriples[i];
    uint8_t again[32];
    uint8_t want[32];
    char where[96];
    snprintf(where, sizeof where, "%s %u %s", t->host, (unsigned)t->port,
             t->name != NULL ? t->name : "(NULL)");
    /* A known filling makes a call that reports success without writing show up as a wrong digest. */
    memset(ids[i], 0xA5, 32);
    check_at(sec_ssl_make_peer_identity(t->host, t->port, t->name, ids[i]) == SEC_SSL_OK,
             "an identity is made", where);
    /* Computed here from the definition, independently of the library, so an error in the
       library's framing cannot hide in both results. */
    expected_identity(t->host, t->port, t->name, want);
    check_at(memcmp(ids[i], want, 32) == 0, "the identity is the stated digest", where);
    /* Uses a second buffer so the first result stays intact for the comparison. The && keeps
       memcmp from reading again when the call failed and may have left it unset. */
    check_at(sec_ssl_make_peer_identity(t->host, t->port, t->name, again) == SEC_SSL_OK &&
                 memcmp(ids[i], again, 32) == 0,
             "the same values give the same identity", where);
    /* Comparing with earlier rows only covers each pair once. The first three rows show why
       lengths are hashed: "ab", 0x6364, "e" and "a", 0x6263, "de" and "abc", 0x6465, "" would all
       join to the bytes of "abcde" without them. */
    for (size_t j = 0; j < i; ++j) {
      check_at(memcmp(ids[i], ids[j], 32) != 0, "different values give different identities",
               where);
    }
  }

  /* NULL host or output: SEC_ERROR_NULL_PTR, nothing written. */
  {
    uint8_t out[32];
    /* A sentinel value, by which the loop at the end can tell whether a refused call touched the
       buffer. */
    memset(out, 0x5A, sizeof out);
    check_that(sec_ssl_make_peer_identity(NULL, 443, "example.com", out) == SEC_ERROR_NULL_PTR,
               "a NULL host is refused");
    check_that(sec_ssl_make_peer_identity(NULL, 443, NULL, out) == SEC_ERROR_NULL_PTR,
               "a NULL host is refused without a name too");
    check_that(
        sec_ssl_make_peer_identity("example.com", 443, "example.com", NULL) == SEC_ERROR_NULL_PTR,
        "a NULL output is refused");
    int untouched = 1;
    /* Stays 1 only if all 32 bytes still hold the sentinel. This covers the two calls with a NULL
       host; the third was given no buffer. */
    for (size_t i = 0; i < sizeof out; ++i) untouched &= out[i] == 0x5A;
    check_that(untouched, "a refused call writes nothing");
  }
}

int main(void) {
  /* The tests do not depend on one another, and a failed check does not end the run, so one run
     can report failures from several groups. */
  test_ssl_results();
  test_pki_results();
  /* Table, macros and name function must belong to the same family; the first argument is just the
     label used in messages. */
  test_bits("sec_ssl_warning_name", kSslBits, COUNT(kSslBits), kSslBitMacros, COUNT(kSslBitMacros),
            sec_ssl_warning_name);
  test_bits("pki_validate_warning_name", kPkiBits, COUNT(kPkiBits), kPkiBitMacros,
            COUNT(kPkiBitMacros), pki_validate_warning_name);
  /* Two macros share this bit, but the function can return one name per value, so the second must
     give the name listed in kPkiBits. */
  check_text(pki_validate_warning_name(PKI_VALIDATE_WARN_UNLISTED), "PKI_VALIDATE_WARN_REJECTED",
             "the second name of a bit", (long)PKI_VALIDATE_WARN_UNLISTED);
  test_identity();
  /* Has to come last, as its result covers the checks made before it and becomes the exit status. */
  return check_summary();
}
