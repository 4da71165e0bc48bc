// The log's tests on disks that are regular files, with the disk layer as
// the daemon runs it: a stripe group of two disks with 512-byte sectors,
// 512-byte inodes and 4096-byte blocks, fresh log images laid out on them
// (until log files are created for real), the self-test's record types
// with recovery routines that collect what replay hands them, and reads
// of the files behind the disks.
#ifndef QX_LOG_TESTS_LOGTESTSUPPORT_H
#define QX_LOG_TESTS_LOGTESTSUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "qx/disk/fsDiskAddr.h"
#include "qx/log/LogFile.h"
#include "qx/log/LogRecovery.h"

class Disk;
class StripeGroup;

// One record as replay saw it.
struct ReplayedRecord
{
  int pass;
  int type;
  int kind;
  int64_t lsn;
  int32_t a;   // first field ('2' or '4')
  int32_t b;   // second field ('4'), or the v length
  std::string v;
};
extern std::vector<ReplayedRecord> replayed;

// The sector where a test log's first block lies on every disk.
const int64_t kLogStart = 64;

class LogTestDisks
{
 public:
  static const int kMaxDisks = 4;
  StripeGroup *sg = nullptr;
  std::string paths[kMaxDisks];
  Disk *disks[kMaxDisks] = {nullptr, nullptr, nullptr, nullptr};

  // Two disks (1 MB files), or the given paths when they exist already.
  void setUp(int inodeSize = 512, int blockSize = 4096, int daSize = 12, const std::string *existing = nullptr);
  void tearDown(bool removeFiles = true);
  // A third disk (number 3) of the same kind, in use, available.
  void addThirdDisk();
  // Disk number i + 1 (i below kMaxDisks, after the disks before it) on
  // the file at path, in use, available.
  void addDisk(int i, const std::string &path);

  // A fresh log of nBlocks blocks at kLogStart on the given disks (disk
  // numbers 1 to kMaxDisks), as the log file creation lays it out.
  void formatLog(int nBlocks, std::vector<int> diskNums);
  RepDiskAddr logAddr(std::vector<int> diskNums) const;

  // Bytes of a disk's file.
  std::string readSectors(int disk, int64_t sector, int n) const;
  void writeSectors(int disk, int64_t sector, const std::string &bytes) const;
  int sectorSize() const { return 512; }
};

// Registers the self-test record types (1 "248dr", 2 "24v", 14 to 16 "24")
// with collecting recovery routines, once.
// Runs this test program again as a child with one more environment
// setting (`env`, "NAME=value") and only the test `test`, and waits for it:
// its wait status, or -1 (a test failure recorded) when it could not be
// started or waited for.
int runChildTest(const std::string &env, const char *test);

void registerTestTypes();

// A new log opened for append (2 buffers of one block).
LogFile *openAppend(StripeGroup *sg, const RepDiskAddr &addr, int group = 7, int nBuf = 2, int bufSize = 4096);
// Waits for write-behind to end and destroys the log.
void closeLog(StripeGroup *sg, LogFile *lfP);

// Appends of the test types; each returns the record's LSN (0 on error).
// A single record of types 14 to 16 reserves its space first; a compound
// one uses what the caller reserved before its begin record.
int64_t appendTest(LogFile *lfP, int kind, int type, int32_t a, int32_t b, int flags = 0);
int64_t appendVar(LogFile *lfP, int32_t a, const std::string &v);
Errno forceTo(LogFile *lfP, int64_t lsn);

// Replays the log at addr (group 7): open, recover, the result of each;
// markAvailable when asked and replay succeeded.
struct ReplayResult
{
  Errno openErr = -1;
  unsigned needs = 99;
  Errno recoverErr = -1;
  Errno markErr = -1;
};
// callerArg goes to the recovery context (the inode recovery list).
ReplayResult replayLog(StripeGroup *sg, const RepDiskAddr &addr, bool mark = true, int group = 7,
                       void *callerArg = nullptr);
// The records of pass p.
std::vector<ReplayedRecord> passRecords(int p);
// How many records of pass p have this type and first two fields.
int countReplayed(int p, int type, int32_t a, int32_t b);

#endif
