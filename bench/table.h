// The benchmark's table, printed row by row as the figures come in.
#pragma once

#include <string>

namespace qx::bench {

struct Target {
  enum class Kind { kAtLeast, kAtMost };

  [[nodiscard]] constexpr bool IsMetBy(double value) const {
    return kind == Kind::kAtLeast ? value >= bound : value <= bound;
  }

  Kind kind;
  double bound;
};

constexpr Target AtLeast(double bound) { return {Target::Kind::kAtLeast, bound}; }
constexpr Target AtMost(double bound) { return {Target::Kind::kAtMost, bound}; }

// A ratio of two times, and the range in which it lies with 95 % confidence.
struct Ratio {
  double value;
  double low;
  double high;
};

class Table {
 public:
  Table();

  // Says what the figures of the next rows are.
  void StartSection(const std::string& heading);
  void AddCount(const std::string& work, long count, Target target);
  void AddRatio(const std::string& work, const Ratio& ratio, Target target);
  // A figure without a target, which explains the others.
  void AddRemark(const std::string& work, const std::string& figure);
  void AddRemark(const std::string& work, const Ratio& ratio);
  void PrintSummary() const;

 private:
  void AddRow(const std::string& work, const std::string& figure, double value, Target target);

  int rows_ = 0;
  int met_ = 0;
};

}  // namespace qx::bench
