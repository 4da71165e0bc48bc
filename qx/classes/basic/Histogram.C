#include "qx/classes/basic/Histogram.h"

#include <stdlib.h>

#include "qx/classes/basic/DumpOutput.h"

Histogram::Histogram(double bucketWidth) : width(bucketWidth) {}

Histogram::~Histogram()
{
  delete[] sortedP;
  for (Entry *&head : chains)
    while (head != nullptr)
    {
      Entry *e = head;
      head = e->next;
      delete e;
    }
}

void Histogram::increment(double value, double weight)
{
  delete[] sortedP;
  sortedP = nullptr;
  total += weight;
  long long key = static_cast<long long>((value + width / 2) / width);
  Entry *&head = chains[key & (NumChains - 1)];
  for (Entry *e = head; e != nullptr; e = e->next)
    if (e->key == key)
    {
      e->weight += weight;
      return;
    }
  head = new Entry{key, weight, head};
  nKeys++;
}

void Histogram::sort()
{
  delete[] sortedP;
  sortedP = nullptr;
  if (nKeys == 0)
    return;
  sortedP = new Pair[nKeys];
  int n = 0;
  for (Entry *head : chains)
    for (Entry *e = head; e != nullptr; e = e->next)
      sortedP[n++] = Pair{e->key, e->weight};
  qsort(sortedP, n, sizeof(Pair), [](const void *a, const void *b) {
    long long ka = static_cast<const Pair *>(a)->key, kb = static_cast<const Pair *>(b)->key;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
  });
}

void Histogram::dsummarize(const char *title)
{
  if (sortedP == nullptr)
    sort();
  dumpPrintf("Summary of %s:\n", title);
  if (nKeys == 0)
  {
    dumpPrintf("  No data in histogram\n");
    return;
  }
  long long largest = sortedP[nKeys - 1].key;
  long long mostCommon = sortedP[0].key, median = largest, p99 = largest;
  long long mostWeight = -1;
  bool haveMedian = false, haveP99 = false;
  double weightedSum = 0, running = 0;
  for (int i = 0; i < nKeys; i++)
  {
    long long key = sortedP[i].key;
    long long w = static_cast<long long>(sortedP[i].weight);
    if (w > mostWeight)
    {
      mostWeight = w;
      mostCommon = key;
    }
    weightedSum += static_cast<double>(key) * static_cast<double>(w);
    running += static_cast<double>(w);
    if (!haveMedian && running >= total / 2)
    {
      median = key;
      haveMedian = true;
    }
    if (!haveP99 && running >= total * 99 / 100)
    {
      p99 = key;
      haveP99 = true;
    }
  }
  int dec = width >= 1 ? 0 : width >= 0.1 ? 1 : width >= 0.01 ? 2 : width >= 0.001 ? 3 : width >= 0.0001 ? 4 : 5;
  dumpPrintf("  Number of keys = %d, total count %.0f\n", nKeys, total);
  dumpPrintf("  Min %.*f Max %.*f, Most common %.*f (%d)\n", dec, sortedP[0].key * width, dec,
          largest * width, dec, mostCommon * width, static_cast<int>(mostWeight));
  double mean = total != 0 ? weightedSum / total : 0;
  dumpPrintf("  Mean %.*f, Median %.*f, 99th %.*f\n", dec, mean * width, dec,
          median * width, dec, p99 * width);
}
