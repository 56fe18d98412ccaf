/*
 * Turns each figure into a padded line and prints it at once, keeping nothing but two counters.
 * Counts and ratios with a target meet in AddRow, which judges the value and counts the row;
 * remarks go straight to PrintColumns and leave the counters alone. PrintSummary must therefore
 * come after the last row.
 */
#include "bench/table.h"

#include <array>
#include <cstdio>

namespace qx::bench {
namespace {

template <typename... Values>
std::string Format(const char* format, Values... values) {
  // Holds 255 characters and a terminator; snprintf cuts off longer text.
  std::array<char, 256> text{};
  std::snprintf(text.data(), text.size(), format, values...);
  return text.data();
}

std::string Describe(const Ratio& ratio) {
  return Format("%.3f (%.2f-%.2f)", ratio.value, ratio.low, ratio.high);
}

void PrintLine(const std::string& line) {
  // Drops the padding of empty last columns. For a line of spaces find_last_not_of gives npos, and
  // npos + 1 wraps to 0, an empty line.
  std::puts(line.substr(0, line.find_last_not_of(' ') + 1).c_str());
  std::fflush(stdout);
}

void PrintColumns(const std::string& work, const std::string& figure,
                  const std::string& target = "", const char* verdict = "") {
  PrintLine(Format("  %-48s %-22s %-8s %s", work.c_str(), figure.c_str(), target.c_str(), verdict));
}

}  // namespace

Table::Table() { PrintColumns("work", "measured (95 % range)", "target"); }

void Table::StartSection(const std::string& heading) { PrintLine("\n" + heading); }

void Table::AddCount(const std::string& work, long count, Target target) {
  AddRow(work, std::to_string(count), count, target);
}

void Table::AddRatio(const std::string& work, const Ratio& ratio, Target target) {
  AddRow(work, Describe(ratio), ratio.value, target);
}

void Table::AddRemark(const std::string& work, const std::string& figure) {
  PrintColumns(work, figure);
}

void Table::AddRemark(const std::string& work, const Ratio& ratio) {
  AddRemark(work, Describe(ratio));
}

void Table::PrintSummary() const { PrintLine(Format("\n%d of %d targets met.", met_, rows_)); }

void Table::AddRow(const std::string& work, const std::string& figure, double value,
                   Target target) {
  const char* const relation = target.kind == Target::Kind::kAtLeast ? ">=" : "<=";
  const bool met = target.IsMetBy(value);
  ++rows_;
  if (met) ++met_;
  PrintColumns(work, figure, Format("%s %g", relation, target.bound), met ? "met" : "MISSED");
}

}  // namespace qx::bench
