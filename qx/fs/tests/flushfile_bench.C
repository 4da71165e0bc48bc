// flushFile of a file with 64 MiB of dirty data in 16 KiB blocks on a
// file disk (data buffers written and their new addresses committed
// through the block map's logged updates, the indirect blocks after the
// log's force, the inode), next to raw pwrite of the same amount in the
// same block size plus one fdatasync on the same disk file in the same
// run, and the synchronous one-block-at-a-time pwrite that a file disk's
// writes amount to, over written space and into new space:
//
//   [FLUSHFILE_BENCH_MB=N] build/bench/qx/fs/flushfile_bench
//
// Not a test: it prints MB/s of both and their ratio against the 0.8
// goal; it fails only when the flush or a write fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "qx/classes/basic/MonotonicClock.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/tests/writeBackFixture.h"

namespace {

using namespace writebacktest;

double nowSec() { return monotonicNs() / 1e9; }

TEST_F(WriteBack, FlushFileOf64MiBAgainstRawPwriteAndFdatasync)
{
  long mb = 64;
  if (const char *e = getenv("FLUSHFILE_BENCH_MB"))
    mb = atol(e);
  const int64_t nBlocks = mb * (1 << 20) / kBlock;
  FileMetadata &m = openFile(2);
  for (int64_t n = 0; n < nBlocks; n++)
    ASSERT_NE(dirtyBlock(m, n), nullptr);
  bufferIOTestHookP = nullptr;
  FileMetadata::indWriteHookP = nullptr;
  FileMetadata::writeInodeHookP = nullptr;

  int written = 0;
  double t0 = nowSec();
  ASSERT_EQ(flush(m, 0, {0, kAll}, nullptr, &written), E_OK);
  const double flushSecs = nowSec() - t0;
  ASSERT_EQ(written, nBlocks);

  // The same bytes in the same block size into the disk's file where the
  // data blocks lie, then made durable once.
  int fd = open(paths[0].c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string block = pattern(kBlock, 1);
  const off_t base = kFileMapStart * 512;
  t0 = nowSec();
  for (int64_t n = 0; n < nBlocks; n++)
    ASSERT_EQ(pwrite(fd, block.data(), kBlock, base + n / 2 * kBlock), kBlock);
  ASSERT_EQ(fdatasync(fd), 0);
  const double rawSecs = nowSec() - t0;
  close(fd);

  // Where the time goes: a file disk is written synchronously (O_DSYNC),
  // one block at a time, as the flush writes its buffers.
  fd = open(paths[0].c_str(), O_WRONLY | O_DSYNC);
  ASSERT_GE(fd, 0);
  t0 = nowSec();
  for (int64_t n = 0; n < nBlocks; n++)
    ASSERT_EQ(pwrite(fd, block.data(), kBlock, base + n / 2 * kBlock), kBlock);
  const double syncSecs = nowSec() - t0;
  close(fd);

  // The same synchronous writes into space the disk's file never held,
  // as the flush's new blocks are: each one also allocates the host's
  // file space before it is on the device.  This is the floor of a flush
  // that writes one buffer at a time.
  const std::string fresh = makeTempDisk(base + nBlocks * kBlock);
  fd = open(fresh.c_str(), O_WRONLY | O_DSYNC);
  ASSERT_GE(fd, 0);
  t0 = nowSec();
  for (int64_t n = 0; n < nBlocks; n++)
    ASSERT_EQ(pwrite(fd, block.data(), kBlock, base + n * kBlock), kBlock);
  const double freshSecs = nowSec() - t0;
  close(fd);

  const double flushMBs = mb / flushSecs;
  const double rawMBs = mb / rawSecs;
  printf("flushFile of %ld MiB: %.1f MB/s\n", mb, flushMBs);
  printf("raw pwrite+fdatasync of %ld MiB: %.1f MB/s\n", mb, rawMBs);
  printf("ratio %.2f (goal at least 0.8)\n", flushMBs / rawMBs);
  printf("raw O_DSYNC pwrite of %ld MiB, one block at a time: %.1f MB/s\n", mb, mb / syncSecs);
  printf("raw O_DSYNC pwrite of %ld MiB into new space, one block at a time: %.1f MB/s (flushFile %.2fx of it)\n", mb,
         mb / freshSecs, freshSecs / flushSecs);
}

}  // namespace
