// STAND-INS for daemon services not built yet (see basicStandIns.h).
#include "qx/classes/basic/basicStandIns.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

namespace {
std::atomic<int> heapFailAfter{-1};
std::mutex randMutex;
}

void *standInHeapAlloc(size_t len)
{
  int n = heapFailAfter.load();
  while (n >= 0) {
    if (n == 0)
      return nullptr;
    if (heapFailAfter.compare_exchange_weak(n, n - 1))
      break;
  }
  return malloc(len == 0 ? 1 : len);
}

void standInHeapFree(void *p)
{
  free(p);
}

void standInHeapFailAfter(int n)
{
  heapFailAfter.store(n);
}

int standInRandom()
{
  std::lock_guard<std::mutex> g(randMutex);
  return static_cast<int>(random());
}

void standInRandomBatch(int n, int *out)
{
  std::lock_guard<std::mutex> g(randMutex);
  for (int i = 0; i < n; i++)
    out[i] = static_cast<int>(random());
}
