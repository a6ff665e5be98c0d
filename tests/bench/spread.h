// SPDX-License-Identifier: MIT
// The figures of a benchmark whose two sides run in turn, several times: each one's median with
// its spread (lowest and highest), and the ratios of the two taken round by round.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Spread {
  double median = 0, min = 0, max = 0;
};

// Runs without a figure (NaN: a benchmark's runs that it leaves out) do not count.
inline Spread spread_of(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x != x; }), v.end());
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return {v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2, v.front(), v.back()};
}

inline double median(const std::vector<double>& v) { return spread_of(v).median; }

// "median (min–max)", each with the given number of decimals.
inline std::string spread(const std::vector<double>& v, int decimals) {
  if (std::none_of(v.begin(), v.end(), [](double x) { return x == x; })) return "";
  const Spread s = spread_of(v);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f (%.*f–%.*f)", decimals, s.median, decimals, s.min, decimals, s.max);
  return buf;
}

// a[i] / b[i] for each round in which both sides have a figure and b's is not zero.
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (b[i] != 0) r.push_back(a[i] / b[i]);
  return r;
}

}  // namespace bench
