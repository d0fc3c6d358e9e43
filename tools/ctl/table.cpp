// Printing aligned columns; apart as the one table layout of every
// command.
#include "ctl/table.h"

#include <algorithm>

namespace ctl {

namespace {

size_t width(const std::string &text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80)
      n++;
  return n;
}

}  // namespace

void print_table(FILE *out, const std::vector<Row> &rows) {
  std::vector<size_t> widths;
  for (const Row &row : rows) {
    if (widths.size() < row.size())
      widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); i++)
      widths[i] = std::max(widths[i], width(row[i]));
  }
  for (const Row &row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); i++) {
      line += row[i];
      if (i + 1 < row.size())
        line += std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    fprintf(out, "%s\n", line.c_str());
  }
}

}  // namespace ctl
