// Benchmarks of the LIKE matcher and of 31-digit decimal multiply and
// divide.  Not a test: run by hand, preferably from a Release tree.
#include "tests/support/BenchMain.h"

#include <string.h>

#include <string>

#include "qx/pc/fc/fcDecInt.h"
#include "qx/pc/fc/ucString.h"

namespace {

void BM_LikePathological(benchmark::State &state)
{
  // %a%a%a%a%b against 1 KB of a: every multi wildcard finds an a
  // everywhere and the b nowhere.
  std::string value(1024, 'a');
  const char pattern[] = "%a%a%a%a%b";
  for (auto _ : state)
    if (ucString::wcMatchL(value.data(), (int)value.size(), pattern, (int)sizeof(pattern) - 1, '%', '_',
                           nullptr) != 0) {
      state.SkipWithError("matched");
      return;
    }
  state.SetBytesProcessed(state.iterations() * (int64_t)value.size());
}
BENCHMARK(BM_LikePathological);

// Single wildcards after multi wildcards: no early stop applies, so plain
// backtracking tries every combination of start positions.  Each must stay
// well under 10 ms.
void BM_LikeSingleAfterMulti(benchmark::State &state)
{
  std::string path = "/data/projects/climate/run-0042/output/" + std::string(200, 'x');
  path.resize(204);
  struct
  {
    std::string value;
    const char *pattern;
  } const cases[] = {
    {std::string(64, 'a'), "%_%_%_%_%_%_%_%_%b"},
    {std::string(255, 'a'), "%_%_%_%_%b"},
    {path, "%_%_%_%_%.tmp"},
  };
  auto &c = cases[state.range(0)];
  state.SetLabel(c.pattern);
  for (auto _ : state)
    benchmark::DoNotOptimize(ucString::wcMatchL(c.value.data(), (int)c.value.size(), c.pattern,
                                                (int)strlen(c.pattern), '%', '_', nullptr));
}
BENCHMARK(BM_LikeSingleAfterMulti)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_LikeFileNames(benchmark::State &state)
{
  const char *names[] = {"report-2026-12.tmp", "core.12345", "data/files/image_0042.png",
                         "Makefile", "archive.tar.gz", "notes.txt~"};
  const char *patterns[] = {"%.tmp", "core.%", "%/image\\__%.png", "%.tar.%z", "%~", "Make%"};
  for (auto _ : state)
    for (const char *p : patterns)
      for (const char *n : names)
        benchmark::DoNotOptimize(ucString::wcMatch(n, p, '%', '_', "\\"));
  state.SetItemsProcessed(state.iterations() * 36);
}
BENCHMARK(BM_LikeFileNames);

fcDecInt digits31(char first)
{
  char bcd[31];
  for (int i = 0; i < 31; i++)
    bcd[i] = (char)((first + i * 7) % 10);
  bcd[0] = (char)(first == 0 ? 1 : first);
  return fcDecInt(bcd, 31, 1);
}

void BM_DecIntMultiply31(benchmark::State &state)
{
  // 31 digits by 5: the product still fits 36 digits.
  fcDecInt a = digits31(9), b(54321);
  for (auto _ : state) {
    fcDecInt r = a;
    benchmark::DoNotOptimize(r.multiply(b));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecIntMultiply31);

void BM_DecIntDivide31(benchmark::State &state)
{
  fcDecInt a = digits31(9), b = digits31(3);
  b.divPow10(15, nullptr);
  for (auto _ : state) {
    fcDecInt q = a, rem;
    benchmark::DoNotOptimize(q.divide(b, &rem));
    benchmark::DoNotOptimize(rem);
  }
}
BENCHMARK(BM_DecIntDivide31);

void BM_DecIntDivide31By31(benchmark::State &state)
{
  fcDecInt a = digits31(9), b = digits31(3);
  for (auto _ : state) {
    fcDecInt q = a, rem;
    benchmark::DoNotOptimize(q.divide(b, &rem));
    benchmark::DoNotOptimize(rem);
  }
}
BENCHMARK(BM_DecIntDivide31By31);

}  // namespace

KOVA_BENCHMARK_MAIN();
