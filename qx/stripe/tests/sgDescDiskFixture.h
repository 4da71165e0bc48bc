// A stripe group whose descriptor (the golden image of sgDescGolden.h,
// widened to N disks) lives on N sparse 64 MiB files used as disks through
// the disk layer as the daemon runs it: every disk carries its disk
// descriptor in sector 1 (label = the record's uid, descriptor area from
// sector 8) and is open in its slot.  The helpers read back the descriptor
// areas as bytes and as decoded descriptors.
#ifndef QX_STRIPE_TESTS_SGDESCDISKFIXTURE_H
#define QX_STRIPE_TESTS_SGDESCDISKFIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qx/classes/basic/Checksum.h"
#include "qx/disk/diskdescr.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/tests/sgDescGolden.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"

const long long kDiskBytes = 64LL << 20;
const int kAreaSector = 8;

// One disk of the fixture: failure group id and whether it holds metadata.
struct FixtureDisk
{
  int fg;
  int meta;
};

class SGDescDiskTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    resetSGServices();
    shSeg()->maxblocksize = 0x100000;
    if (StripeGroupDesc::DescIoBufferP == nullptr)
    {
      ASSERT_EQ(StripeGroupDesc::init(), E_OK);
    }
    savedPanicOnDiskFail = panicOnDiskFail;
    savedWriteAll = writeAllDescReplicas;
  }
  void TearDown() override
  {
    for (size_t i = 0; i < paths.size(); i++)
    {
      Disk *d = sg != nullptr ? sg->getDisk(static_cast<int>(i)) : nullptr;
      dropTestDisk(d);
      if (sg != nullptr)
        sg->diskPP[i] = nullptr;
      unlink(paths[i].c_str());
    }
    paths.clear();
    delete sg;
    sg = nullptr;
    panicOnDiskFail = savedPanicOnDiskFail;
    writeAllDescReplicas = savedWriteAll;
    resetSGServices();
  }

  // The golden descriptor decoded into a fresh image.
  static void decodeGolden(StripeGroupDesc *d)
  {
    std::vector<uint8_t> bytes = sgDescGoldenBytes();
    std::vector<char> img(bytes.begin(), bytes.end());
    StoreBe32(img.data() + 12, CalcChecksum(img.data(), static_cast<int>(img.size()), 12));
    ASSERT_EQ(d->readFromBuf(img.data(), static_cast<int>(img.size()), nullptr, -1, nullptr), E_OK);
  }

  // The label of disk slot i.
  static DiskUID labelOf(int i)
  {
    DiskUID u;
    u.word[0] = HostToBe32(0x0A0000F0);
    u.word[1] = HostToBe32(0x60000000u + static_cast<uint32_t>(i));
    return u;
  }

  // Builds the stripe group over `disks`; the replica set is the one
  // assignQuorums chooses, written to the replica disks.
  void build(const std::vector<FixtureDisk> &disks)
  {
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    sg->useNsdServer = NsdAccessAsNeeded;
    sg->sgOpen = 1;
    sg->sgDesc.recycle();
    decodeGolden(&sg->sgDesc);
    StripeGroupDesc &d = sg->sgDesc;
    const SGDiskData *model = d.diskDataPP[0];
    for (size_t i = 0; i < disks.size(); i++)
    {
      SGDiskData *r = d.diskDataPP[i];
      if (r == nullptr)
      {
        r = static_cast<SGDiskData *>(sgSharedAlloc(sizeof(SGDiskData)));
        memset(static_cast<void *>(r), 0, sizeof *r);
        ASSERT_EQ(copyDiskData(r, model), E_OK);
        d.diskDataPP[i] = r;
      }
      paths.push_back(makeTempDisk(kDiskBytes));
      ASSERT_EQ(replaceString(&r->devNameHintP, paths[i].c_str()), E_OK);
      r->uid = labelOf(static_cast<int>(i));
      r->failureGroupId = disks[i].fg;
      r->holdsMetadata = static_cast<int16_t>(disks[i].meta);
      r->holdsData = 1;
      r->status = InUse;
      r->availability = DiskAvailable;
      r->failureConfigVersion = 0;
      r->nSectors = kDiskBytes / 512;
      r->quorumWeight[0] = r->quorumWeight[1] = 0;
    }
    d.nDiskDataItems = static_cast<int>(disks.size());
    ASSERT_EQ(d.calcStripeGroupParms2(0), E_OK);
    ASSERT_EQ(d.assignQuorums(), E_OK);
    for (size_t i = 0; i < disks.size(); i++)
    {
      writeLabel(static_cast<int>(i));
      Disk *disk = openTestDisk(paths[i], "file", 512, sg, static_cast<int>(i), &err, DOPEN_READ_DESC);
      ASSERT_EQ(err, E_OK);
      sg->diskPP[i] = disk;
    }
    d.configVersionOnDisk = d.configVersion;
    ASSERT_EQ(d.writeSGDesc(sg, SGDescWriteAll), E_OK);
  }

  // The disk descriptor of slot i, written through a disk of its own.
  void writeLabel(int i)
  {
    Errno err = E_OK;
    Disk *disk = openTestDisk(paths[i], "file", 512, nullptr, -1, &err);
    ASSERT_EQ(err, E_OK);
    DiskDesc dd = {};
    dd.magic.set(DiskDescMagic);
    dd.version.set(1);
    dd.descLength.set(48);
    dd.uid = labelOf(i);
    dd.descAreaSector.set(kAreaSector);
    dd.nDescAreaSectors.set(static_cast<uint32_t>(sg->sgDesc.sgDescAreaSize / 512));
    EXPECT_EQ(WriteDiskDesc(disk, &dd), E_OK);
    dropTestDisk(disk);
  }

  // The descriptor area of disk i as bytes (sector 8 on, sgDescAreaSize).
  std::string area(int i)
  {
    std::string b(static_cast<size_t>(sg->sgDesc.sgDescAreaSize), '\0');
    int fd = open(paths[i].c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), b.size(), kAreaSector * 512), static_cast<ssize_t>(b.size()));
    close(fd);
    return b;
  }
  void setArea(int i, const std::string &b)
  {
    int fd = open(paths[i].c_str(), O_WRONLY);
    EXPECT_EQ(pwrite(fd, b.data(), b.size(), kAreaSector * 512), static_cast<ssize_t>(b.size()));
    close(fd);
  }
  // `cmp` of two descriptor areas: true when byte for byte equal.
  bool cmpAreas(int i, int j)
  {
    std::string cmd = "cmp -s -i " + std::to_string(kAreaSector * 512) + " -n " +
                      std::to_string(sg->sgDesc.sgDescAreaSize) + " " + paths[i] + " " + paths[j];
    return system(cmd.c_str()) == 0;
  }
  // The replica on disk i decoded into *out (empty first): its result.
  Errno decodeArea(int i, StripeGroupDesc *out)
  {
    std::string b = area(i);
    out->recycle();
    return out->readFromBuf(b.data(), static_cast<int>(b.size()), nullptr, -1, nullptr);
  }
  int writes(int i) { return sg->getDisk(i)->getSched()->nWritesDone; }
  std::vector<int> allWrites()
  {
    std::vector<int> w;
    for (size_t i = 0; i < paths.size(); i++)
      w.push_back(sg->getDisk(static_cast<int>(i)) != nullptr ? writes(static_cast<int>(i)) : -1);
    return w;
  }
  SGDiskData *rec(int i) { return sg->sgDesc.diskDataPP[i]; }
  // After a completed propagation: every replica disk holds the final
  // descriptor byte for byte; every other available disk the one version
  // before, which propagation wrote (the final write goes to the replicas).
  void expectPropagated()
  {
    int first = -1;
    for (int i = 0; i < sg->sgDesc.nDiskDataItems; i++)
    {
      if (rec(i)->availability == DiskUnavailable)
        continue;
      bool replica = rec(i)->quorumWeight[1] > 0;
      if (replica && first < 0)
        first = i;
      StripeGroupDesc back;
      EXPECT_EQ(decodeArea(i, &back), E_OK) << "disk " << i;
      EXPECT_EQ(back.configVersion, sg->sgDesc.configVersion - (replica ? 0 : 1)) << "disk " << i;
      if (replica)
      {
        EXPECT_TRUE(cmpAreas(first, i)) << "disk " << i;
        EXPECT_TRUE(back == sg->sgDesc) << "disk " << i;
      }
      back.recycle();
    }
  }
  std::string weights()
  {
    std::string s;
    for (int i = 0; i < sg->sgDesc.nDiskDataItems; i++)
      s += std::to_string(rec(i)->quorumWeight[0]) + std::to_string(rec(i)->quorumWeight[1]) + " ";
    return s;
  }
  std::string dumpText(const StripeGroupDesc &d) { return captureDump([&] { d.dump(-1); }); }

  StripeGroup *sg = nullptr;
  std::vector<std::string> paths;
  int savedPanicOnDiskFail = 0;
  int savedWriteAll = 0;
};

#endif
