// Paired measurement: two sides timed one after the other in every
// iteration, in alternating order, with each iteration's ratio kept. On a
// machine that others share, a burst of load then slows both sides of a pair,
// not one of them, and the median of the ratios stays put.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vemi_bench {

inline double median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each iteration runs `first` and `second` (each returns the time it
// measured) and keeps first / second. Counters: "ratio", the median of those
// ratios, and under `first_name` and `second_name` the median of each side.
template <class First, class Second>
void paired_ratio(benchmark::State &state, First first, Second second, const char *first_name,
                  const char *second_name) {
  std::vector<double> firsts, seconds, ratios;
  bool first_leads = true;
  for (auto _ : state) {
    double a = 0;
    double b = 0;
    if (first_leads) {
      a = first();
      b = second();
    } else {
      b = second();
      a = first();
    }
    first_leads = !first_leads;
    firsts.push_back(a);
    seconds.push_back(b);
    ratios.push_back(a / b);
  }
  state.counters["ratio"] = median(ratios);
  state.counters[first_name] = median(firsts);
  state.counters[second_name] = median(seconds);
}

} // namespace vemi_bench
