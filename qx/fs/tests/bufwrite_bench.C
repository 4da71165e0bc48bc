// The write of a dirty buffer of a 1 MiB block to a file disk
// (flushBuffer: the update logger's begin and end, the zero tail, the
// replicated write of one replica), next to a raw O_DIRECT pwrite of the
// same size to the same file and offset in the same run, and the stripe
// group's replicated write alone (the floor the buffer code adds to):
//
//   [BUFWRITE_BENCH_BLOCKS=N] build/bench/tests/bufwrite_bench
//
// The raw write opens the file as the disk layer opens its direct
// descriptor, O_DSYNC included: a file disk's write is on the device when
// it completes, which costs the device a cache flush per write; a raw
// write without O_DSYNC is printed too, for what that flush costs.  The
// four kinds of write take turns in rounds, so that a change in the
// machine's load falls on all of them alike.
//
// Not a test: it prints MB/s of each and the ratio of flushBuffer to the
// raw write against the 0.8 goal; it fails only when a write fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"
#include "qx/fs/tests/globalFSTestSetup.h"

namespace {

using namespace blockmaptest;

const int kMiB = 1 << 20;
const int64_t kTargetSector = 65536;  // 32 MiB into each disk

double nowSec() { return monotonicNs() / 1e9; }

Buffer *poolBuffer(int bytes, uint32_t, int, CacheObj *)
{
  return testBuffer(bytes, 0);
}
void freeBuffer(Buffer *b)
{
  delete b;
}

TEST_F(BlockMapRoad, FlushBufferOfOneMiBBlocksAgainstRawDirectWrite)
{
  long blocks = 256;
  if (const char *e = getenv("BUFWRITE_BENCH_BLOCKS"))
    blocks = atol(e);
  ASSERT_NO_FATAL_FAILURE(makeGlobalFSForTests());
  dataBufferSource.alloc = poolBuffer;
  dataBufferSource.free = freeBuffer;

  // 1 MiB blocks of 32 subblocks of 32 KiB.
  StripeGroupDesc &g = d.sg->sgDesc;
  g.subblockSize = kMiB / 32;
  g.sectorsPerSubblock = kMiB / 32 / 512;
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(OpenFile), mdPermanent, muGeneral, nullptr, "bench file");
  auto *fP = new (p) OpenFile(47);
  fP->key = ObjKey{{0x7777, 0x22222222u, static_cast<uint32_t>(kFile), 0}};
  fP->sgP = d.sg;
  fP->fsP = fs;
  fP->inodeFlushHolder = LkObj::myWriterId();
  FileMetadata &m = fP->metadata;
  m.subblocksPerFileBlock = 32;
  m.dataBytesPerFileBlock = kMiB;
  m.lastDataBlock = 0;
  m.inode.fileSize = kMiB;

  p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(BufferDesc), mdPermanent, muGeneral, nullptr, "bench desc");
  auto *b = new (p) BufferDesc();
  b->sgP = d.sg;
  b->ofP = fP;
  b->bufferdataBlockNum = 0;
  fsDiskAddr a;
  a.append(DiskAddr96(1, kTargetSector));
  a.nSubblocks = 32;
  (void)b->setAddr(a);
  ASSERT_EQ(b->getDatabuf(kMiB, PBT_DATA), E_OK);
  memset(dataOf(b->dataBufP.get()), 'k', kMiB);
  b->dataValid = 1;
  b->validBufferLength = kMiB;
  b->initializedDataLength = kMiB;

  int fdSync = open(paths[0].c_str(), O_RDWR | O_DSYNC | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fdSync, 0);
  int fdNoSync = open(paths[0].c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fdNoSync, 0);
  void *raw = nullptr;
  ASSERT_EQ(posix_memalign(&raw, 4096, kMiB), 0);
  memset(raw, 'k', kMiB);

  enum
  {
    kFlush,
    kStripe,
    kRawSync,
    kRawNoSync,
    kKinds
  };
  auto once = [&](int kind) {
    switch (kind)
    {
      case kFlush:
        b->becameDirty();
        ASSERT_EQ(b->flushBuffer(1), E_OK);
        break;
      case kStripe:
        ASSERT_EQ(d.sg->writeRepDAExt(b->assigned, kMiB / 512, b->dataBufP.get(), RIO_REP_WRITE, 0, kFile, 0), E_OK);
        break;
      default:
        ASSERT_EQ(pwrite(kind == kRawSync ? fdSync : fdNoSync, raw, kMiB, kTargetSector * 512), kMiB);
        break;
    }
  };
  // Rounds of a few writes of each kind, the kinds' order turning.
  const long kRound = 8;
  double secs[kKinds] = {0, 0, 0, 0};
  long done[kKinds] = {0, 0, 0, 0};
  for (int warm = 0; warm < kKinds; warm++)
    for (long i = 0; i < kRound; i++)
      ASSERT_NO_FATAL_FAILURE(once(warm));
  for (long r = 0; r * kRound < blocks; r++)
    for (int j = 0; j < kKinds; j++)
    {
      const int kind = static_cast<int>((r + j) % kKinds);
      const long n = std::min(kRound, blocks - r * kRound);
      double t0 = nowSec();
      for (long i = 0; i < n; i++)
        ASSERT_NO_FATAL_FAILURE(once(kind));
      secs[kind] += nowSec() - t0;
      done[kind] += n;
    }
  close(fdSync);
  close(fdNoSync);
  free(raw);

  auto mbs = [&](int kind) { return done[kind] / secs[kind]; };
  printf("flushBuffer of 1 MiB blocks: %.1f MB/s\n", mbs(kFlush));
  printf("stripe group write of 1 MiB: %.1f MB/s\n", mbs(kStripe));
  printf("raw O_DIRECT pwrite of 1 MiB: %.1f MB/s (O_DSYNC, as the disk layer opens the file)\n", mbs(kRawSync));
  printf("raw O_DIRECT pwrite of 1 MiB without O_DSYNC: %.1f MB/s\n", mbs(kRawNoSync));
  printf("ratio %.2f (goal at least 0.8)\n", mbs(kFlush) / mbs(kRawSync));

  b->discardBuffer();
  b->dataUpdate.cleanup(1);
  b->~BufferDesc();
  shSeg()->unpinnedMallocPool.shFree(b, muGeneral);
  m.inodeLogger.cleanup(1);
  resetDataBufferSource();
}

}  // namespace
