// Benchmarks of the metadata checksum and of the bit-map searches over a
// 1 MB map.  Not a test: run by hand, preferably from a Release tree.
#include "tests/support/BenchMain.h"

#include <stdlib.h>

#include <vector>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/FatBitmap.h"

namespace {

constexpr int MapBytes = 1 << 20;

void BM_CalcChecksum(benchmark::State &state)
{
  std::vector<unsigned char> block(state.range(0));
  for (size_t i = 0; i < block.size(); i++)
    block[i] = (unsigned char)(i * 131 + 7);
  for (auto _ : state)
    benchmark::DoNotOptimize(CalcChecksum(block.data(), (int)block.size(), 8));
  state.SetBytesProcessed(state.iterations() * (int64_t)block.size());
}
BENCHMARK(BM_CalcChecksum)->Arg(512)->Arg(4096)->Arg(65536);

void BM_CalcChecksumNf(benchmark::State &state)
{
  std::vector<unsigned char> block(state.range(0), 0x5A);
  for (auto _ : state)
    benchmark::DoNotOptimize(CalcChecksumNf(block.data(), (int)block.size(), 8));
  state.SetBytesProcessed(state.iterations() * (int64_t)block.size());
}
BENCHMARK(BM_CalcChecksumNf)->Arg(4096);

// A 1 MB Bitmap with one bit in every `spacing` bits set (at random offsets).
Bitmap *sparseMap(int spacing)
{
  Bitmap *m = newBitmap(MapBytes * 8, ZeroBit);
  srandom(1);
  for (int base = 0; base < m->size; base += spacing)
    (void)m->setToOne(base + (int)(random() % spacing), nullptr);
  return m;
}

// Search from random starts; range(0) is the spacing of the one bits.
void BM_BitmapFindNextOneBit(benchmark::State &state)
{
  Bitmap *m = sparseMap((int)state.range(0));
  srandom(2);
  for (auto _ : state)
    benchmark::DoNotOptimize(m->findNextOneBit((int)(random() % m->size)));
  delete m;
}
BENCHMARK(BM_BitmapFindNextOneBit)->Arg(64)->Arg(4096)->Arg(MapBytes * 8);

void BM_BitmapFindOneBit(benchmark::State &state)
{
  Bitmap *m = sparseMap((int)state.range(0));
  srandom(3);
  for (auto _ : state)
    benchmark::DoNotOptimize(m->findOneBit((int)(random() % m->size)));
  delete m;
}
BENCHMARK(BM_BitmapFindOneBit)->Arg(4096)->Arg(MapBytes * 8);

void BM_BitmapFindRandomOneBit(benchmark::State &state)
{
  Bitmap *m = sparseMap((int)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(m->findRandomOneBit());
  delete m;
}
BENCHMARK(BM_BitmapFindRandomOneBit)->Arg(64)->Arg(4096);

void BM_BitmapCountOnes(benchmark::State &state)
{
  Bitmap *m = sparseMap(64);
  for (auto _ : state)
    if (m->countOnes() != m->size / 64) {
      state.SkipWithError("wrong count");
      break;
    }
  state.SetBytesProcessed(state.iterations() * (int64_t)MapBytes);
  delete m;
}
BENCHMARK(BM_BitmapCountOnes);

// A 1 MB FatBitmap of 0s with one element in every `spacing` holding 3 and
// one holding 1.
FatBitmap *sparseFatMap(int spacing)
{
  FatBitmap *m = newFatBitmap(MapBytes * 4, 0, nullptr);
  srandom(4);
  for (int base = 0; base + spacing <= m->size; base += spacing) {
    (void)m->setToValue(base + (int)(random() % (spacing / 2)), 3, nullptr);
    (void)m->setToValue(base + spacing / 2 + (int)(random() % (spacing / 2)), 1, nullptr);
  }
  return m;
}

void BM_FatBitmapFindOneBit(benchmark::State &state)
{
  FatBitmap *m = sparseFatMap((int)state.range(0));
  srandom(5);
  for (auto _ : state)
    benchmark::DoNotOptimize(m->findOneBit(-1));  // random start, wraps
  delete m;
}
BENCHMARK(BM_FatBitmapFindOneBit)->Arg(64)->Arg(4096);

void BM_FatBitmapFindNextSlimOrWideBit(benchmark::State &state)
{
  FatBitmap *m = sparseFatMap((int)state.range(0));
  srandom(6);
  FatBit v;
  for (auto _ : state)
    benchmark::DoNotOptimize(m->findNextSlimOrWideBit((int)(random() % (m->size / 2)), &v));
  delete m;
}
BENCHMARK(BM_FatBitmapFindNextSlimOrWideBit)->Arg(64)->Arg(4096);

void BM_FatBitmapFindRandomFatBit(benchmark::State &state)
{
  FatBitmap *m = sparseFatMap((int)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(m->findRandomFatBit(3));
  delete m;
}
BENCHMARK(BM_FatBitmapFindRandomFatBit)->Arg(64)->Arg(4096);

void BM_FatBitmapCountBits(benchmark::State &state)
{
  FatBitmap *m = sparseFatMap(64);
  for (auto _ : state) {
    m->countBits();
    benchmark::DoNotOptimize(m->bitFreq[0]);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)MapBytes);
  delete m;
}
BENCHMARK(BM_FatBitmapCountBits);

}

KOVA_BENCHMARK_MAIN();
