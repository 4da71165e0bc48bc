// The write of a dirty buffer of a 1 MiB block to a file disk
// (flushBuffer: the update logger's begin and end, the zero tail, the
// replicated write of one replica), next to a raw O_DIRECT pwrite of the
// same size to the same file in the same run, and the stripe group's
// replicated write alone (the floor the buffer code adds to):
//
//   [BUFWRITE_BENCH_BLOCKS=N] [BUFWRITE_BENCH_DIR=dir] build/bench/tests/bufwrite_bench
//
// Not a test: it prints MB/s of both and their ratio against the 0.8 goal;
// it fails only when a write fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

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

  auto flushAll = [&] {
    for (long i = 0; i < blocks; i++)
    {
      b->becameDirty();
      ASSERT_EQ(b->flushBuffer(1), E_OK);
    }
  };
  flushAll();  // warm up
  double t0 = nowSec();
  flushAll();
  double flushSecs = nowSec() - t0;

  // The stripe group's replicated write alone, for where the time goes.
  auto sgAll = [&] {
    for (long i = 0; i < blocks; i++)
      ASSERT_EQ(d.sg->writeRepDAExt(b->assigned, kMiB / 512, b->dataBufP.get(), RIO_REP_WRITE, 0, kFile, 0), E_OK);
  };
  sgAll();
  t0 = nowSec();
  sgAll();
  double sgSecs = nowSec() - t0;

  int fd = open(paths[0].c_str(), O_WRONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  void *raw = nullptr;
  ASSERT_EQ(posix_memalign(&raw, 4096, kMiB), 0);
  memset(raw, 'k', kMiB);
  auto rawAll = [&] {
    for (long i = 0; i < blocks; i++)
      ASSERT_EQ(pwrite(fd, raw, kMiB, kTargetSector * 512), kMiB);
  };
  rawAll();
  t0 = nowSec();
  rawAll();
  double rawSecs = nowSec() - t0;
  close(fd);
  free(raw);

  double flushMBs = blocks / flushSecs;
  double rawMBs = blocks / rawSecs;
  printf("flushBuffer of 1 MiB blocks: %.1f MB/s\n", flushMBs);
  printf("stripe group write of 1 MiB: %.1f MB/s\n", blocks / sgSecs);
  printf("raw O_DIRECT pwrite of 1 MiB: %.1f MB/s\n", rawMBs);
  printf("ratio %.2f (goal at least 0.8)\n", flushMBs / rawMBs);

  b->discardBuffer();
  b->dataUpdate.cleanup(1);
  b->~BufferDesc();
  shSeg()->unpinnedMallocPool.shFree(b, muGeneral);
  m.inodeLogger.cleanup(1);
  resetDataBufferSource();
}

}  // namespace
