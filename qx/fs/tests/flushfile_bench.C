// flushFile of a file with 64 MiB of dirty data in 16 KiB blocks on two
// file disks (data buffers written and their new addresses committed
// through the block map's logged updates, the indirect blocks after the
// log's force, the inode), next to raw pwrite of the same blocks in the
// same block size and layout into new space of two disk files on the same
// host disk plus one fdatasync per file, in the same run, and the
// synchronous one-block-at-a-time pwrite that a file disk's writes amount
// to, over written space and into new space:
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
  bufferDiskIOWatchP = nullptr;
  FileMetadata::indWriteHookP = nullptr;
  FileMetadata::writeInodeHookP = nullptr;

  int written = 0;
  double t0 = nowSec();
  ASSERT_EQ(flush(m, 0, {0, kAll}, nullptr, &written), E_OK);
  const double flushSecs = nowSec() - t0;
  ASSERT_EQ(written, nBlocks);

  // The raw side writes what the flush wrote: the same blocks in the same
  // block size, alternating over two disk files of the same size on the
  // same host file system, at the places the flush's blocks took.  Each
  // block goes to its own place (writing the same place twice would let
  // the page cache fold half the bytes away).
  const std::string block = pattern(kBlock, 1);
  const off_t base = kFileMapStart * 512;
  const auto writeAll = [&](const std::string (&files)[2], int flags, double *secsP) {
    int fds[2];
    for (int i = 0; i < 2; i++)
    {
      fds[i] = open(files[i].c_str(), O_WRONLY | flags);
      ASSERT_GE(fds[i], 0) << files[i];
    }
    const double start = nowSec();
    for (int64_t n = 0; n < nBlocks; n++)
      ASSERT_EQ(pwrite(fds[n % 2], block.data(), kBlock, base + n / 2 * kBlock), kBlock);
    if ((flags & O_DSYNC) == 0)
    {
      for (int fd : fds)
        ASSERT_EQ(fdatasync(fd), 0);
    }
    *secsP = nowSec() - start;
    for (int fd : fds)
      close(fd);
  };
  const std::string fresh[2] = {makeTempDisk(kDiskBytes), makeTempDisk(kDiskBytes)};
  const std::string again[2] = {makeTempDisk(kDiskBytes), makeTempDisk(kDiskBytes)};

  // Into space the files never held, as the flush's new blocks are, then
  // made durable once per file.
  double rawSecs = 0;
  ASSERT_NO_FATAL_FAILURE(writeAll(fresh, 0, &rawSecs));

  // Where the time goes: a file disk is written synchronously (O_DSYNC),
  // one block at a time, as the flush writes its buffers; over space the
  // files hold already, and into new space, where each write also waits
  // for the host to record the space it allocated.  The second is the
  // floor of a flush that writes one buffer at a time.
  double syncSecs = 0;
  ASSERT_NO_FATAL_FAILURE(writeAll(fresh, O_DSYNC, &syncSecs));
  double freshSecs = 0;
  ASSERT_NO_FATAL_FAILURE(writeAll(again, O_DSYNC, &freshSecs));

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
