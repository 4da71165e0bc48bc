#include "qx/log/tests/logTestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "qx/classes/basic/Checksum.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/log/tests/logMgrDouble.h"
#include "qx/stripe/StripeGroup.h"

std::vector<ReplayedRecord> replayed;

namespace {

Errno recoverTest(StripeGroup *, LogRecovery *, LogFile *lfP, LogRecordType type, int64_t lsn, int pass, int *eofP)
{
  ReplayedRecord r{pass, type, 0, lsn, 0, 0, ""};
  int16_t two = 0;
  int32_t four = 0;
  int64_t eight = 0;
  DiskAddr96 d;
  RepDiskAddr rda;
  Errno err = lfP->getNextRecord(type, eofP, "248dr", &two, &four, &eight, &d, &rda);
  r.a = two;
  r.b = four;
  if (err == E_OK && !*eofP)
    replayed.push_back(r);
  return err;
}

Errno recoverVar(StripeGroup *, LogRecovery *, LogFile *lfP, LogRecordType type, int64_t lsn, int pass, int *eofP)
{
  ReplayedRecord r{pass, type, 0, lsn, 0, 0, ""};
  int16_t two = 0;
  int32_t four = 0;
  uint16_t len = 0;
  char buf[256];
  Errno err = lfP->getNextRecord(type, eofP, "24v", &two, &four, &len, buf, static_cast<int>(sizeof buf));
  r.a = two;
  r.b = four;
  if (err == E_OK && !*eofP)
  {
    r.v.assign(buf, len);
    replayed.push_back(r);
  }
  return err;
}

Errno recoverCompound(StripeGroup *, LogRecovery *, LogFile *lfP, LogRecordType type, int64_t lsn, int pass,
                      int *eofP)
{
  ReplayedRecord r{pass, type, 0, lsn, 0, 0, ""};
  int16_t two = 0;
  int32_t four = 0;
  Errno err = lfP->getNextRecord(type, eofP, "24", &two, &four);
  r.a = two;
  r.b = four;
  if (err == E_OK && !*eofP)
    replayed.push_back(r);
  return err;
}

void putBe32(std::string &s, size_t off, uint32_t v)
{
  StoreBe32(&s[off], v);
}

}  // namespace

void registerTestTypes()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  diskTestEnvironment();
  LogConfig::classInit();
  LogWrapHelper::classInit();
  ASSERT_EQ(LogConfig::registerLogRecordFormat(1, "248dr", recoverTest, 0), E_OK);
  ASSERT_EQ(LogConfig::registerLogRecordFormat(2, "24v", recoverVar, LRF_RES_REQUIRED), E_OK);
  for (int t = 14; t <= 16; t++)
    ASSERT_EQ(LogConfig::registerLogRecordFormat(t, "24", recoverCompound, LRF_RES_REQUIRED | LRF_COMPOUND), E_OK);
}

void LogTestDisks::setUp(int inodeSize, int blockSize, int daSize, const std::string *existing)
{
  diskTestEnvironment();
  resetSGServices();
  installLogMgrDouble();
  registerTestTypes();
  Errno err = E_OK;
  sg = new StripeGroup("logfs", nullptr, &err);
  ASSERT_EQ(err, E_OK);
  sg->sgDesc.longIOWarnLen = HiResTime();
  sg->sgDesc.diskAddrSize = daSize;
  sg->sgDesc.sectorSize = 512;
  sg->sgDesc.inodeSize = inodeSize;
  sg->sgDesc.fullBlockSize = blockSize;
  sg->sgDesc.dataBytesPerFullBlock = blockSize;
  sg->sgDesc.sectorsPerFullBlock = blockSize / 512;
  sg->sgDesc.sectorsPerInode = inodeSize / 512;
  sg->sgDesc.sectorsPerSubblock = 1;  // the smallest run an address can name
  sg->myIpAddr = IpAddr(HostToBe32(0x0A000001));
  for (int i = 0; i < 2; i++)
    addDisk(i, existing != nullptr ? existing[i] : makeTempDisk(1 << 20));
}

void LogTestDisks::addDisk(int i, const std::string &path)
{
  ASSERT_TRUE(i >= 0 && i < kMaxDisks) << "disk index " << i;
  Errno err = E_OK;
  paths[i] = path;
  disks[i] = addTestDiskToSG(sg, i, path, &err);
  ASSERT_EQ(err, E_OK);
}

void LogTestDisks::addThirdDisk()
{
  addDisk(2, makeTempDisk(1 << 20));
}

void LogTestDisks::tearDown(bool removeFiles)
{
  if (sg == nullptr)
    return;
  sg->waitExceptionsIdle();
  for (int i = 0; i < kMaxDisks; i++)
  {
    if (disks[i] != nullptr)
      dropTestDisk(disks[i]);
    if (removeFiles && !paths[i].empty())
      unlink(paths[i].c_str());
  }
  logMgrForget(sg);
  delete sg;
  sg = nullptr;
  resetSGServices();
}

RepDiskAddr LogTestDisks::logAddr(std::vector<int> diskNums) const
{
  RepDiskAddr r;
  for (int dn : diskNums)
    r.append(DiskAddr96(static_cast<uint32_t>(dn), static_cast<uint64_t>(kLogStart)));
  return r;
}

void LogTestDisks::formatLog(int nBlocks, std::vector<int> diskNums)
{
  int inodeSize = sg->sgDesc.inodeSize;
  int blockSize = sg->sgDesc.fullBlockSize;
  int daSize = sg->sgDesc.diskAddrSize;
  int S = blockSize / 512;
  for (int dn : diskNums)
  {
    // The whole file zeroed first: nothing of an earlier log remains.
    writeSectors(dn - 1, kLogStart, std::string(static_cast<size_t>(nBlocks + 2) * blockSize, '\0'));
    // The inode as the log file's creation makes it (times left 0): level
    // 1, a log file, one replica, every block full.
    int subblocks = sg->sgDesc.subblockSize > 0 ? blockSize / sg->sgDesc.subblockSize : 1;
    int code = 0;
    while ((1 << code) < subblocks)
      code++;
    std::string ino(static_cast<size_t>(inodeSize), '\0');
    ino[8] = static_cast<char>((1 << 3) | 5);
    ino[10] = static_cast<char>(code << 5);
    ino[11] = static_cast<char>(subblocks);
    putBe32(ino, 12, NoChecksumWord);
    StoreBe64(&ino[16], static_cast<uint64_t>(nBlocks) * blockSize);
    StoreBe64(&ino[24], static_cast<uint64_t>(nBlocks));
    ino[33] = ino[35] = ino[37] = ino[39] = 1;
    putBe32(ino, 64, 1);
    ino[85] = 1;
    int hdr = daSize == 12 ? 128 : 104;
    int slots = (inodeSize - hdr) / daSize;
    DiskAddrContainer dac;
    dac.init(&ino[hdr], daSize, slots - 1);
    for (int i = 0; i < slots; i++)
      dac.setDA(i, i < nBlocks ? DiskAddr96(static_cast<uint32_t>(dn), static_cast<uint64_t>(kLogStart + i * S))
                               : *DiskAddr96::invalidDiskAddrP);
    writeSectors(dn - 1, kLogStart, ino);
    std::string desc(512, '\0');
    putBe32(desc, 0, LOG_DESC_MAGIC);
    putBe32(desc, 4, LOG_FORMAT_VERSION);
    putBe32(desc, 20, logAvailable);
    putBe32(desc, 24, 0);
    putBe32(desc, 28, 0xFFFFFFFFu);
    putBe32(desc, 40, 0xFFFFFFFFu);
    putBe32(desc, 44, 0xFFFFFFFFu);
    putBe32(desc, 48, StripeGroupDesc::getSysFlags());
    putBe32(desc, 16, CalcChecksum(desc.data(), 512, 16));
    int I = inodeSize / 512;
    writeSectors(dn - 1, kLogStart + I, desc + desc);
  }
}

std::string LogTestDisks::readSectors(int disk, int64_t sector, int n) const
{
  std::string s(static_cast<size_t>(n) * 512, '\0');
  int fd = open(paths[disk].c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, &s[0], s.size(), sector * 512), static_cast<ssize_t>(s.size()));
  close(fd);
  return s;
}

void LogTestDisks::writeSectors(int disk, int64_t sector, const std::string &bytes) const
{
  int fd = open(paths[disk].c_str(), O_WRONLY);
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), sector * 512), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

LogFile *openAppend(StripeGroup *sg, const RepDiskAddr &addr, int group, int nBuf, int bufSize)
{
  auto *lfP = new LogFile();
  Errno err = lfP->openForAppend(sg, group, addr, nBuf, bufSize);
  EXPECT_EQ(err, E_OK);
  if (err != E_OK)
  {
    delete lfP;
    return nullptr;
  }
  sg->logFileP = lfP;
  return lfP;
}

void closeLog(StripeGroup *sg, LogFile *lfP)
{
  if (lfP == nullptr)
    return;
  sg->waitExceptionsIdle();
  if (sg->logFileP.get() == lfP)
    sg->logFileP = nullptr;
  delete lfP;
}

int64_t appendTest(LogFile *lfP, int kind, int type, int32_t a, int32_t b, int flags)
{
  int64_t lsn = 0;
  Errno err;
  if (type == 1)
  {
    DiskAddr96 d(1, 99);
    RepDiskAddr r;
    r.append(DiskAddr96(2, 77));
    err = lfP->append(1, kind, flags, 0, &lsn, "248dr", a, b, 8LL, &d, &r);
  }
  else
  {
    if (kind == SingleLogRec)
    {
      EXPECT_EQ(lfP->reserve(type, -1, 1), E_OK);
    }
    err = lfP->append(type, kind, flags, 0, &lsn, "24", a, b);
  }
  EXPECT_EQ(err, E_OK);
  return lsn;
}

int64_t appendVar(LogFile *lfP, int32_t a, const std::string &v)
{
  int64_t lsn = 0;
  int varLen = static_cast<int>((v.size() + 1) & ~size_t{1});
  EXPECT_EQ(lfP->reserve(2, varLen, 1), E_OK);
  EXPECT_EQ(lfP->append(2, SingleLogRec, 0, varLen, &lsn, "24v", a, 0, static_cast<int>(v.size()), v.data()), E_OK);
  return lsn;
}

Errno forceTo(LogFile *lfP, int64_t lsn)
{
  return lfP->force(lsn);
}

ReplayResult replayLog(StripeGroup *sg, const RepDiskAddr &addr, bool mark, int group, void *callerArg)
{
  replayed.clear();
  ReplayResult res;
  auto *rec = new LogRecovery(sg, callerArg);
  res.openErr = rec->open(group, &addr, &res.needs);
  if (res.openErr == E_OK && res.needs != 0)
  {
    res.recoverErr = rec->recover(4);
    if (res.recoverErr == E_OK && mark)
      res.markErr = rec->logFileP->markAvailable(LogFile::lfRecovering);
  }
  delete rec;
  return res;
}

std::vector<ReplayedRecord> passRecords(int p)
{
  std::vector<ReplayedRecord> out;
  for (auto &r : replayed)
    if (r.pass == p)
      out.push_back(r);
  return out;
}

int countReplayed(int p, int type, int32_t a, int32_t b)
{
  int n = 0;
  for (const ReplayedRecord &r : replayed)
    n += r.pass == p && r.type == type && r.a == a && r.b == b;
  return n;
}

int runChildTest(const std::string &env, const char *test)
{
  std::vector<char *> envp;
  for (char **e = environ; *e != nullptr; e++)
    envp.push_back(*e);
  envp.push_back(const_cast<char *>(env.c_str()));
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + test;
  char self[] = "/proc/self/exe";
  char *argv[] = {self, filter.data(), nullptr};
  pid_t pid = -1;
  int status = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0 || waitpid(pid, &status, 0) != pid)
  {
    ADD_FAILURE() << "child test " << test << " did not run";
    return -1;
  }
  return status;
}
