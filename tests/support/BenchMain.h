// The main of the benchmarks built on the benchmark library: like
// BENCHMARK_MAIN, but a benchmark that reported an error (SkipWithError:
// its work was not done or gave a wrong result) makes the program exit
// with 1 after the other results, and so does a run in which no
// benchmark ran.  Errors are repeated on standard error.
#ifndef TESTS_SUPPORT_BENCHMAIN_H
#define TESTS_SUPPORT_BENCHMAIN_H

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <vector>

class CheckingBenchReporter : public benchmark::ConsoleReporter
{
public:
  int failed = 0;

  void ReportRuns(const std::vector<Run> &runs) override
  {
    for (const Run &r : runs)
      if (r.error_occurred)
      {
        failed++;
        fprintf(stderr, "%s failed: %s\n", r.benchmark_name().c_str(), r.error_message.c_str());
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

#define KOVA_BENCHMARK_MAIN()                                                 \
  int main(int argc, char **argv)                                             \
  {                                                                           \
    benchmark::Initialize(&argc, argv);                                       \
    if (benchmark::ReportUnrecognizedArguments(argc, argv))                   \
      return 2;                                                               \
    CheckingBenchReporter reporter;                                           \
    size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);                \
    benchmark::Shutdown();                                                    \
    if (ran == 0)                                                             \
      fprintf(stderr, "no benchmark ran\n");                                  \
    return ran == 0 || reporter.failed != 0 ? 1 : 0;                          \
  }                                                                           \
  int main(int argc, char **argv)

#endif
