// Creating the disks of a file system on 64 MiB sparse file disks: the
// records and Disk objects a create and an add leave, the sectors
// overwritten on every new disk, and the refusals (duplicate name, sector
// size, a disk still labelled, too many disks), each of which leaves the
// descriptor's slots free and no Disk behind.
#include "qx/stripe/tests/sgDescDiskFixture.h"

#include <stdio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/stripe/ParsedDiskDescEntry.h"

namespace {

class OpenSGMakeDisksTest : public SGDescDiskTest
{
 protected:
  // A stripe group over the golden descriptor whose two disk records are
  // free slots.
  void makeEmptyGroup()
  {
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    sg->sgDesc.recycle();
    decodeGolden(&sg->sgDesc);
    for (int i = 0; i < sg->sgDesc.nDiskDataItems; i++)
    {
      sg->sgDesc.diskDataPP[i]->status = NotInUse;
      sg->sgDesc.diskDataPP[i]->availability = DiskUnavailable;
    }
  }
  // n new disk files and a list naming them (no pool named: the "system" pool).
  std::unique_ptr<ParsedDiskDescEntryList> listOf(int n, int sectorSize = 512)
  {
    Errno err = E_OK;
    auto list = std::make_unique<ParsedDiskDescEntryList>(&err);
    EXPECT_EQ(err, E_OK);
    for (int i = 0; i < n; i++)
    {
      paths.push_back(makeTempDisk(kDiskBytes));
      texts.push_back(paths.back() + ":file:" + std::to_string(sectorSize) + ":" + std::to_string(i + 1) +
                      ":1:1");
    }
    for (size_t i = 0; i < texts.size(); i++)
    {
      auto *e = new ParsedDiskDescEntry(-1, static_cast<int>(i), nullptr, texts[i].c_str(), false, false, &err,
                                        QX_DISK_DESCRIPTOR);
      EXPECT_EQ(err, E_OK) << texts[i];
      list->addtoList(-1, e, &err);
      EXPECT_EQ(err, E_OK);
    }
    return list;
  }
  Errno make(ParsedDiskDescEntryList *list, int adding, int checkNotInUse, int sectorSize = -1,
             std::string *said = nullptr)
  {
    fflush(stderr);
    testing::internal::CaptureStderr();
    int ss = sectorSize;
    Errno err = sg->makeDisks(1, list, &ss, adding, checkNotInUse);
    fflush(stderr);
    std::string e = testing::internal::GetCapturedStderr();
    if (said != nullptr)
      *said = e;
    return err;
  }
  // The first `bytes` bytes of sector s of disk file i.
  std::string sectorBytes(int i, int s, int bytes = 16)
  {
    std::string b(static_cast<size_t>(bytes), '\0');
    int fd = open(paths[i].c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), b.size(), static_cast<off_t>(s) * 512), bytes);
    close(fd);
    return b;
  }
  void expectNothingMade()
  {
    for (int i = 0; i < sg->sgDesc.nDiskDataItems; i++)
    {
      EXPECT_EQ(sg->sgDesc.diskDataPP[i]->status, NotInUse) << i;
      EXPECT_EQ(sg->getDisk(i), nullptr) << i;
    }
  }
  std::vector<std::string> texts;
};

TEST_F(OpenSGMakeDisksTest, CreateAndAddFillTheRecords)
{
  for (int adding = 0; adding < 2; adding++)
  {
    SCOPED_TRACE(adding);
    makeEmptyGroup();
    auto list = listOf(3);
    int dataVersion = sg->sgDesc.diskDataVersion;
    ASSERT_EQ(make(list.get(), adding, 0), E_OK);
    ASSERT_EQ(sg->sgDesc.nDiskDataItems, 3);  // two free slots reused, one appended
    int systemPool = sg->sgDesc.getStoragePoolId("system");
    for (int i = 0; i < 3; i++)
    {
      const SGDiskData *r = sg->sgDesc.diskDataPP[i];
      EXPECT_EQ(r->status, adding ? BeingFormatted : InUse);
      EXPECT_EQ(r->availability, DiskAvailable);
      EXPECT_STREQ(r->devNameHintP, paths[i].c_str());
      EXPECT_STREQ(r->driverTypeP, "file");
      EXPECT_EQ(r->inode0Sector, 144u);
      EXPECT_EQ(r->nSectors, 131072);
      EXPECT_EQ(r->storagePoolId, systemPool);
      EXPECT_EQ(r->failureGroupId, i + 1);
      EXPECT_EQ(r->suballoc.subMagic, 0x307F3E2E);
      ASSERT_NE(sg->getDisk(i), nullptr);
      EXPECT_EQ(sg->getDisk(i)->diskIndex, i);
      EXPECT_TRUE(sg->getDisk(i)->isOnline());
      EXPECT_EQ(sectorBytes(i, 1), std::string(16, '\x69'));
      EXPECT_EQ(sectorBytes(i, 8), std::string(16, '\x69'));
    }
    // Adding: one for the appended record, one for the disks.
    EXPECT_EQ(sg->sgDesc.diskDataVersion, dataVersion + (adding ? 2 : 0));
    EXPECT_EQ(sg->sgOpen, 1);
    TearDown();
    SetUp();
    texts.clear();
  }
}

TEST_F(OpenSGMakeDisksTest, RefusalsLeaveNothingBehind)
{
  struct Case
  {
    const char *what;
    std::function<void()> prepare;  // after the list is made
    int sectorSize;
    int checkNotInUse;
    Errno err;
    const char *message;
  } cases[] = {
    {"duplicate of a disk in use",
     [this] {
       SGDiskData *r = sg->sgDesc.diskDataPP[1];
       r->status = InUse;
       ASSERT_EQ(replaceString(&r->devNameHintP, paths[2].c_str()), E_OK);
     },
     -1, 0, E_INVAL, "Duplicate disk name"},
    {"a record whose status no disk has (from a damaged descriptor)",
     [this] { sg->sgDesc.diskDataPP[1]->status = 12; }, -1, 0, E_INVAL, ""},
    {"sector size of the other disks differs", [] {}, 4096, 0, 216,
     "does not match sector size 4096 of other disk(s)."},
    {"a disk still labelled",
     [this] {
       Errno err = E_OK;
       Disk *d = openTestDisk(paths[1], "file", 512, nullptr, -1, &err);
       ASSERT_EQ(err, E_OK);
       DiskDesc dd = {};
       dd.magic.set(DiskDescMagic);
       dd.version.set(1);
       dd.descLength.set(48);
       dd.descAreaSector.set(8);
       dd.nDescAreaSectors.set(128);
       EXPECT_EQ(WriteDiskDesc(d, &dd), E_OK);
       dropTestDisk(d);
     },
     -1, 1, E_INVAL, "may still belong to an active file system."},
    {"too many disks at format 300",
     [this] {
       StripeGroupDesc &d = sg->sgDesc;
       d.curFmtVersion = 300;
       const SGDiskData *model = d.diskDataPP[0];
       for (int i = d.nDiskDataItems; i < 1024; i++)
       {
         SGDiskData *r = static_cast<SGDiskData *>(sgSharedAlloc(sizeof(SGDiskData)));
         memset(static_cast<void *>(r), 0, sizeof *r);
         ASSERT_EQ(copyDiskData(r, model), E_OK);
         r->status = InUse;
         r->availability = DiskAvailable;
         ASSERT_EQ(replaceString(&r->devNameHintP, ("x" + std::to_string(i)).c_str()), E_OK);
         d.diskDataPP[i] = r;
       }
       d.nDiskDataItems = 1024;
     },
     -1, 0, E_INVAL, "Too many disks being added."},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    makeEmptyGroup();
    auto list = listOf(3);
    c.prepare();
    std::string said;
    EXPECT_EQ(make(list.get(), 0, c.checkNotInUse, c.sectorSize, &said), c.err);
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    for (int i = 0; i < sg->sgDesc.nDiskDataItems; i++)
    {
      const SGDiskData *r = sg->sgDesc.diskDataPP[i];
      if (r->status != NotInUse)
        continue;
      EXPECT_EQ(sg->getDisk(i), nullptr) << i;
    }
    EXPECT_EQ(sg->getDisk(2), nullptr);
    TearDown();
    SetUp();
    texts.clear();
  }
}

TEST_F(OpenSGMakeDisksTest, ADiskBeingDeletedMayBeNamedAgain)
{
  makeEmptyGroup();
  auto list = listOf(2);
  SGDiskData *r = sg->sgDesc.diskDataPP[1];
  r->status = BeingDeleted;
  ASSERT_EQ(replaceString(&r->devNameHintP, paths[0].c_str()), E_OK);
  ASSERT_EQ(make(list.get(), 1, 0), E_OK);
  // Slot 0 is reused, the BeingDeleted record is kept, one is appended.
  EXPECT_EQ(sg->sgDesc.diskDataPP[0]->status, BeingFormatted);
  EXPECT_EQ(sg->sgDesc.diskDataPP[1]->status, BeingDeleted);
  EXPECT_EQ(sg->sgDesc.diskDataPP[2]->status, BeingFormatted);
  EXPECT_STREQ(sg->sgDesc.diskDataPP[2]->devNameHintP, paths[1].c_str());
}

// Every disk failing to open at once: each says which disk, then why,
// before another worker's lines, however long its first line takes to
// reach the tool (the tool's answers to a worker's questions would go to
// another worker otherwise).
std::mutex printedMutex;
std::vector<std::string> printed;

Errno recordPrint(inMsgType, int, int, int, int, const char *format, va_list ap)
{
  char line[512];
  (void)vsnprintf(line, sizeof line, format, ap);
  {
    std::lock_guard<std::mutex> g(printedMutex);
    printed.push_back(line);
  }
  if (strncmp(line, "Unable to open disk", 19) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  return E_OK;
}

TEST_F(OpenSGMakeDisksTest, DisksFailingToOpenAtOnceEachSayWhyRightAfterTheirName)
{
  makeEmptyGroup();
  auto list = listOf(4);
  for (const std::string &p : paths)
    ASSERT_EQ(unlink(p.c_str()), 0) << p;
  const CmdTerminalCalls saved = cmdTerminalCalls;
  printed.clear();
  cmdTerminalCalls.print = recordPrint;
  int sectorSize = -1;
  Errno err = sg->makeDisks(1, list.get(), &sectorSize, 0, 0);
  cmdTerminalCalls = saved;
  EXPECT_NE(err, E_OK);
  int named = 0;
  std::string all;
  for (const std::string &l : printed)
    all += l;
  for (size_t i = 0; i < printed.size(); i++)
    if (printed[i].rfind("Unable to open disk", 0) == 0)
    {
      named++;
      ASSERT_LT(i + 1, printed.size()) << all;
      EXPECT_EQ(printed[i + 1], "Specified entity, such as a disk or file system, does not exist.\n") << all;
    }
  // The work ends at its first error: the steps not begun by then say
  // nothing.
  EXPECT_GE(named, 1) << all;
  expectNothingMade();
}

}  // namespace
