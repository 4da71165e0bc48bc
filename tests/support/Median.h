// The middle of a benchmark's rounds: on a shared machine one round alone
// says more about the load than about the code.
#ifndef TESTS_SUPPORT_MEDIAN_H
#define TESTS_SUPPORT_MEDIAN_H

#include <algorithm>
#include <vector>

// The middle figure of v (the mean of the two middle ones for an even
// count); v is not empty.
inline double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

#endif
