// SPDX-License-Identifier: Apache-2.0
// The adapter's tables of result codes and warning bits against what uses them: every bit the
// verify table sets has a name, and the README's tables are these tables, row for row (the C
// program tests/abi/result_text_c_test.c walks the same functions against the interface's rows).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "ossl_ssl_internal.h"
#include "readme_tables.h"
#include "sec_ssl.h"

namespace {

using tessra::ssl::cert_warning_bit;
using tessra::ssl::result_texts;
using tessra::ssl::warning_names;
using tessra::ssl::x509_error_name;
using tessra::test::readme_table;
using tessra::test::split_list;

// The verification errors OpenSSL 3.0 and 3.5 define lie below this code.
constexpr int kPastLastError = 200;

// The names of the verification errors that set `bit`, as x509_error_name gives them.
std::set<std::string> errors_setting(uint32_t bit) {
  std::set<std::string> names;
  for (int error = 0; error < kPastLastError; ++error) {
    if (cert_warning_bit(error) == bit) names.insert(x509_error_name(error));
  }
  return names;
}

TEST(ResultText, EveryBitTheVerifyTableSetsHasItsName) {
  std::set<uint32_t> named;
  for (const auto& row : warning_names()) named.insert(row.bit);
  for (int error = -5; error < kPastLastError; ++error) {
    const uint32_t bit = cert_warning_bit(error);
    if (bit == 0) continue;
    SCOPED_TRACE(error);
    EXPECT_TRUE(named.contains(bit));
    EXPECT_STRNE(sec_ssl_warning_name(bit), "unknown");
  }
  // And every name but the bad-domain flag's is set by some error.
  for (const auto& row : warning_names()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(errors_setting(row.bit).empty(), row.bit == SEC_SSL_WARN_BAD_DOMAIN);
  }
}

TEST(ResultText, ReadmeListsEveryResultCode) {
  const auto rows = readme_table("<!-- table: sec_ssl results -->");
  ASSERT_EQ(rows.size(), result_texts().size());
  std::map<int32_t, tessra::ssl::ResultText> library;
  for (const auto& row : result_texts()) library.emplace(row.code, row);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0]);
    const int32_t code = std::stoi(row[0]);
    ASSERT_TRUE(library.contains(code));
    EXPECT_EQ(row[1], library.at(code).name);
    EXPECT_EQ(row[2], library.at(code).text);
    library.erase(code);  // each once
  }
}

TEST(ResultText, ReadmeListsEveryWarningBitWithTheErrorsThatSetIt) {
  const auto rows = readme_table("<!-- table: sec_ssl warning bits -->");
  ASSERT_EQ(rows.size(), warning_names().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[1]);
    const auto& bit = warning_names()[i];
    EXPECT_EQ(std::stoul(row[0], nullptr, 16), bit.bit);
    EXPECT_EQ(row[1], bit.name);
    const std::set<std::string> errors = errors_setting(bit.bit);
    if (!errors.empty()) {
      const auto listed = split_list(row[2]);
      EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), errors);
    }
  }
}

}  // namespace
