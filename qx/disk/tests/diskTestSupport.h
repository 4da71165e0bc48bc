// The environment of the disk daemon tests: a segment's heap pools and a
// page pool in plain memory (FakeSegment), the daemon's I/O mailboxes, and
// the module's disk commands played in process: the completion queues of
// commands 25 and 26 and, for the kernel path, a device that is a file
// (command 27) with its geometry (command 12).
#ifndef QX_DISK_TESTS_DISKTESTSUPPORT_H
#define QX_DISK_TESTS_DISKTESTSUPPORT_H

#include <stdint.h>

#include <functional>
#include <string>

#include "qx/disk/Disk.h"
#include "qx/pagemgr/Buffer.h"

// The kernel path's device: transfers go to `fd` at sector x sectorSize.
struct FakeKernelDevice
{
  int fd = -1;
  int sectorSize = 512;
  uint64_t bytes = 0;
  // Sectors from this one on fail with E_IO (-1: none).
  int64_t firstBadSector = -1;
  // Run before a transfer; a nonzero answer is the transfer's error.
  std::function<int(MBDoDiskIOParms *)> beforeIO;
  int startCalls = 0;
};

// Sets everything up once per process; later calls do nothing.
void diskTestEnvironment();
FakeKernelDevice &fakeKernelDevice();

// A temporary file of `bytes` (sparse), removed by the caller.
// Megabytes of memory diskTestEnvironment maps for the page pool (8), of
// which a quarter is the pool; a program that caches more sets it before
// the first call.
extern int diskTestPoolMB;
// The bytes the page pool holds: that quarter of the mapping.
int64_t diskTestPoolBytes();
// Megabytes the segment's heap pools may take from the fake module (16,
// at most FakeSegment::kChunkArea): a program that keeps more objects
// cached (open files) sets it before the first call.
extern int diskTestSegmentMB;
std::string makeTempDisk(long long bytes);

// A disk constructed in the segment and opened (flags 0x02 plus `flags`),
// its open result in *errP.
Disk *openTestDisk(const std::string &path, const char *driver, int sectorSize, StripeGroup *sgP,
                   int diskIndex, Errno *errP, int flags = 0);
// Disk `diskIndex` of `sgP`: a descriptor record in use, available and
// holding data and metadata, and the disk at `path` opened on it (the
// open's result in *errP).
Disk *addTestDiskToSG(StripeGroup *sgP, int diskIndex, const std::string &path, Errno *errP);
// Closes (when open) and deletes a disk.
void dropTestDisk(Disk *d);
// A file system manager that marks the listed disks Unavailable in the
// descriptor and lets the file system go on (a double of
// StripeGroup::SGDiskFailed for tests without the manager).
Errno markDisksDownForTest(StripeGroup *sgP, int count, const int *diskIndices, const Errno *errs);

// Output written to stdout (the dumps) while f runs.
std::string captureDump(const std::function<void()> &f);

// A page-pool buffer of `bytes`, filled with `fill`.
Buffer *testBuffer(int bytes, int fill = 0);

#endif
