/* SPDX-License-Identifier: Apache-2.0 */
// The tables of README.md that list what the library's own tables say (result codes, warning
// bits): read back by the tests that check them against the library.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tessra::test {

// One row of a Markdown table: its cells, without backticks and trimmed of spaces.
using TableRow = std::vector<std::string>;

// readme_path is README.md of the source tree.
inline std::string readme_path() { return std::string(TESSRA_SOURCE_DIR) + "/README.md"; }

// readme_table returns the body rows of the table that follows the line `marker` (an HTML comment
// such as "<!-- table: sec_ssl results -->") in README.md: the header row and the separator are
// skipped, the rows end at the first line that does not start with '|'. Empty when the marker is
// missing.
inline std::vector<TableRow> readme_table(std::string_view marker) {
  std::ifstream in(readme_path());
  std::string line;
  while (std::getline(in, line) && line != marker) {
  }
  std::vector<TableRow> rows;
  if (!in) return rows;
  int skipped = 0;
  while (std::getline(in, line) && !line.empty() && line.front() == '|') {
    if (skipped < 2) {
      ++skipped;
      continue;
    }
    TableRow row;
    std::stringstream cells(line.substr(1));
    std::string cell;
    while (std::getline(cells, cell, '|')) {
      std::erase(cell, '`');
      const std::size_t first = cell.find_first_not_of(' ');
      const std::size_t last = cell.find_last_not_of(' ');
      row.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    rows.push_back(row);
  }
  return rows;
}

// split_list splits a cell such as "A, B, C" at its ", ".
inline std::vector<std::string> split_list(const std::string& cell) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= cell.size()) {
    const std::size_t comma = cell.find(", ", start);
    items.push_back(
        cell.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return items;
}

}  // namespace tessra::test
