// SPDX-License-Identifier: Apache-2.0
// tessra-bench: every family of the library against raw OpenSSL doing the same work, in one
// table (see harness.h for the method and README.md for reading it).
#include <vector>

#include "harness.h"
#include "rows.h"

int main(int argc, char** argv) {
  std::vector<const tessra::bench::Row*> rows;
  for (const auto family : {tessra::bench::tls_rows(), tessra::bench::pki_rows()}) {
    for (const tessra::bench::Row& row : family) rows.push_back(&row);
  }
  return tessra::bench::main(argc, argv, rows);
}
