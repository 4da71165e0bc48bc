// The process's random draws (RandomDraw.h).
#include "qx/classes/basic/RandomDraw.h"

#include <stdlib.h>

#include <mutex>

namespace {

// Before the daemon's own draws are put in: a lock that needs no thread
// machinery.
std::mutex earlyMutex;

void earlyDraw(int n, int *out)
{
  std::lock_guard<std::mutex> g(earlyMutex);
  for (int i = 0; i < n; i++)
    out[i] = static_cast<int>(random());
}

}  // namespace

void (*randomDrawP)(int n, int *out) = earlyDraw;
void (*randomBatchP)(int n, int *out) = earlyDraw;

int randomDraw()
{
  int v = 0;
  randomDrawP(1, &v);
  return v;
}

void randomBatch(int n, int *out)
{
  randomBatchP(n, out);
}
