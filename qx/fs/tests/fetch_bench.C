// The module's sequential read of a file through the block fetch, with
// the prefetch workers reading ahead, next to raw O_DIRECT sequential
// reads of the same bytes of the same file disk in the same run:
//
//   [FETCH_BENCH_MB=N] build/bench/tests/fetch_bench
//
// Not a test: it prints MB/s of both, their ratio against the 0.8 goal,
// how many blocks the reader found read ahead and how many of the file's
// indirect blocks the pool stole (each read again) during the read; it
// fails only when a read fails or returns other bytes than were written,
// or when the pool cannot grant its read-ahead.  The raw reads run once
// before and once after the read through fetch and their mean is the
// figure compared: the disk is a file on a disk other programs share, and
// its speed drifts within a run.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/fs/tests/blockFetchFixture.h"

namespace {

// The pool holds the read-ahead the benchmark grants (64 blocks, within
// its prefetch share) with room to spare, as a daemon's pool does.
const bool fetchBenchPoolSized = (diskTestPoolMB = 32, true);

double fetchBenchNow()
{
  return monotonicNs() / 1e9;
}

long fetchBenchMiB()
{
  const char *e = getenv("FETCH_BENCH_MB");
  long mb = e != nullptr ? atol(e) : 64;
  return mb > 0 ? mb : 64;
}

class FetchBench : public BlockFetchWorkers
{
 protected:
  void SetUp() override
  {
    // Two replicas of the file and the metadata in front of it.
    kDiskBytes = (2 * fetchBenchMiB() + 64) << 20;
    BlockFetchWorkers::SetUp();
  }
  void TearDown() override
  {
    BlockFetchWorkers::TearDown();
    kDiskBytes = 64LL << 20;
  }
};

TEST_F(FetchBench, SequentialReadThroughFetchAgainstRawDirectReads)
{
  const long mb = fetchBenchMiB();
  const int nBlocks = static_cast<int>((mb << 20) / kBlock);
  ownFile();
  ASSERT_NO_FATAL_FAILURE(storedBlocks(nBlocks));
  ASSERT_TRUE(fetchBenchPoolSized);
  ASSERT_EQ(grantPrefetch(64), 64);
  OpenInstance *oiP = instance(false);
  syncReads = workerReads = 0;

  // The same bytes of the first replica's disk, from the first block's
  // place on, by raw O_DIRECT reads of one block each; the seconds taken.
  const fsDiskAddr at = mapped(0);
  const int disk = at.da[0].getDiskNum() - 1;
  ASSERT_TRUE(disk == 0 || disk == 1) << disk;
  const off_t start = static_cast<off_t>(at.da[0].getSector()) * 512;
  int fd = open(paths[disk].c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0) << paths[disk];
  void *buf = nullptr;
  ASSERT_EQ(posix_memalign(&buf, 4096, kBlock), 0);
  const auto rawRead = [&]() {
    const double r0 = fetchBenchNow();
    for (int n = 0; n < nBlocks; n++)
      if (pread(fd, buf, kBlock, start + static_cast<off_t>(n) * kBlock) != kBlock)
        return -1.0;
    return fetchBenchNow() - r0;
  };
  const double rawBefore = rawRead();
  ASSERT_GT(rawBefore, 0.0);

  // Block n holds pattern(kBlock, n), which repeats with n every 26
  // blocks: made before the clock starts, not for each block in the loop.
  std::string expected[26];
  for (int s = 0; s < 26; s++)
    expected[s] = pattern(kBlock, s);

  // The reader, as the module reads: the block locked in ro (a worker
  // still reading it ahead is waited for); one found valid was read
  // ahead, another is fetched, which leaves it locked in ro.
  int prefetched = 0;
  const int32_t indStolen0 = PagePoolP->nStolen[IndBlockStealIndex];
  const double t0 = fetchBenchNow();
  for (int n = 0; n < nBlocks; n++)
  {
    access(oiP, true, int64_t{n} * kBlock, kBlock);
    BufferDesc *b = moduleLookup(n);
    b->mutex.acquire();
    int got = lm_nl;
    Errno err = b->bufLk.lock_pelix_m(b, lm_ro, &got, 0, 0);
    b->mutex.release();
    ASSERT_EQ(err, E_OK) << n;
    if (b->dataValid)
      prefetched++;
    else
    {
      b->bufLk.unlock_pelix(b, got);
      got = lm_ro;
      ASSERT_EQ(fetch(b, readReq(oiP, n, int64_t{n} * kBlock, kBlock), lm_ro), E_OK) << n;
    }
    // The module's copy out of the buffer: the whole block compared.
    Buffer *dataP = b->dataBufP.get();
    const bool same = b->blockOffset == 0 && dataP != nullptr && dataP->getDataLen() >= kBlock &&
                      memcmp(dataOf(dataP), expected[n % 26].data(), kBlock) == 0;
    b->bufLk.unlock_pelix(b, got);
    ASSERT_TRUE(same) << n;
    done(oiP, b);
  }
  const double fetchSec = fetchBenchNow() - t0;
  const int32_t indStolen = PagePoolP->nStolen[IndBlockStealIndex] - indStolen0;
  ASSERT_NO_FATAL_FAILURE(waitQuiet("after the read"));
  checkCounts("after the read");

  const double rawAfter = rawRead();
  free(buf);
  close(fd);
  ASSERT_GT(rawAfter, 0.0);

  const double fetchRate = mb / fetchSec, rawRate = mb / ((rawBefore + rawAfter) / 2);
  printf("fetch_bench: %ld MiB in %d blocks of %d KiB: through fetch with the prefetch workers %.1f MB/s "
         "(%d blocks found read ahead, %d read by the reader), raw O_DIRECT read %.1f MB/s (%.1f before, "
         "%.1f after), ratio %.2f (goal 0.8), %d indirect blocks stolen during the read\n",
         mb, nBlocks, kBlock / 1024, fetchRate, prefetched, syncReads.load(), rawRate, mb / rawBefore, mb / rawAfter,
         fetchRate / rawRate, indStolen);
}

}  // namespace
