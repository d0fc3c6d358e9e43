// Rows of text printed in columns aligned for a terminal: every column but
// the last padded to its widest cell, two spaces between columns.
#ifndef KEST_TOOLS_CTL_TABLE_H
#define KEST_TOOLS_CTL_TABLE_H

#include <cstdio>
#include <string>
#include <vector>

namespace ctl {

using Row = std::vector<std::string>;

// Writes the rows; widths count UTF-8 characters.
void print_table(FILE *out, const std::vector<Row> &rows);

}  // namespace ctl

#endif
