// SPDX-License-Identifier: Apache-2.0
// The toolkit's tables of result codes and validation warning bits against what uses them: every
// bit an execution records has a name, and the README's tables are these tables, row for row (the
// C program tests/abi/result_text_c_test.c walks the same functions against the interface's rows).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "pki.h"
#include "pki_internal.h"
#include "pki_validate.h"
#include "readme_tables.h"

namespace {

using tessra::pki::result_texts;
using tessra::pki::validate_warning_bits;
using tessra::pki::validate_warning_names;
using tessra::test::readme_table;

TEST(PkiResultText, EveryBitAnExecutionRecordsHasItsName) {
  for (int error = -5; error < 200; ++error) {
    for (int depth : {0, 9, 10, 40}) {
      uint32_t bits = validate_warning_bits(error, depth);
      SCOPED_TRACE(std::to_string(error) + " at depth " + std::to_string(depth));
      EXPECT_NE(bits, 0u);
      for (; bits != 0; bits &= bits - 1) {
        EXPECT_STRNE(pki_validate_warning_name(bits & (~bits + 1)), "unknown");
      }
    }
  }
}

TEST(PkiResultText, ReadmeListsEveryResultCode) {
  const auto rows = readme_table("<!-- table: pki results -->");
  ASSERT_EQ(rows.size(), result_texts().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0]);
    EXPECT_EQ(std::stoul(row[0]), result_texts()[i].code);
    EXPECT_EQ(row[1], result_texts()[i].name);
    EXPECT_EQ(row[2], result_texts()[i].text);
  }
}

TEST(PkiResultText, ReadmeListsEveryWarningBitAndWhetherItFails) {
  const auto rows = readme_table("<!-- table: pki warning bits -->");
  ASSERT_EQ(rows.size(), validate_warning_names().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[1]);
    const uint32_t bit = validate_warning_names()[i].bit;
    EXPECT_EQ(std::stoul(row[0], nullptr, 16), bit);
    EXPECT_EQ(row[1], validate_warning_names()[i].name);
    EXPECT_EQ(row[2], (bit & PKI_VALIDATE_FAIL_MASK) != 0 ? "yes" : "no, a warning");
  }
}

}  // namespace
