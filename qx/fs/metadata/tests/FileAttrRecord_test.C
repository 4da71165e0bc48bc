// The file attribute record a file's cached inode gives, case by case
// against a golden record.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "qx/fs/metadata/FileAttrRecord.h"
#include "qx/fs/metadata/tests/blockMapRoadFixture.h"
#include "qx/fs/metadata/tests/iattrGolden.h"

namespace {

using namespace blockmaptest;
using namespace iattrgolden;

class FileAttrRecord : public BlockMapRoad
{
 protected:
  // The base case: owner, times, link count, snapshot and fileset set.
  FileMetadata &baseFile()
  {
    FileMetadata &m = openFile(1, {}, 0);
    m.inode.uid = 1001;
    m.inode.gid = 2002;
    m.inode.nlink = 3;
    m.inode.atimeSecs = 10;
    m.inode.atimeNsecs = 20;
    m.inode.mtimeSecs = 30;
    m.inode.mtimeNsecs = 40;
    m.inode.ctimeSecs = 50;
    m.inode.ctimeNsecs = 60;
    m.inode.fileModifiedSnapId = 7;
    m.setFilesetId(9);
    return m;
  }
};

TEST_F(FileAttrRecord, CachedInodesGiveGoldenRecords)
{
  static_assert(!HostIsBigEndian, "the golden bytes are a little-endian host's");
  StripeGroupDesc &g = d.sg->sgDesc;
  int secondPool = -1;
  ASSERT_EQ(g.createStoragePool(d.sg, "data", &secondPool), E_OK);
  ASSERT_GT(secondPool, 0);
  // Added: its disks would come next.
  g.poolDataP[secondPool & 0xFFFF].poolStatus = PoolValid;

  struct Case
  {
    const char *name;
    std::function<void(FileMetadata &)> change;
    std::vector<Patch> want;
  };
  const std::vector<Case> cases = {
    {"base", [](FileMetadata &) {}, {}},
    // Minor bits above 0xFF are dropped.
    {"char device", [](FileMetadata &m) {
       m.inode.mode = 0020644;
       m.inode.var.dev.devNum = (4u << 16) | 0x1203u;
     }, {{12, 4, 0020644}, {84, 4, 0x403}}},
    {"nanoseconds carried", [](FileMetadata &m) { m.inode.atimeNsecs = 1500000000u; },
     {{60, 4, 11}, {64, 4, 500000000}}},
    {"second pool", [](FileMetadata &m) { m.inode.dataPoolIndex = 1; },
     {{100, 4, static_cast<uint32_t>(secondPool)}}},
    {"pool beyond the pools", [](FileMetadata &m) { m.inode.dataPoolIndex = 2; }, {{100, 4, 0xFFFFFFFFu}}},
    {"fileset root", [](FileMetadata &m) { IB_filesetRoot.set(m.inode.hashBits, 1); }, {{34, 2, 0x10}}},
    {"no snapshot restore", [](FileMetadata &m) { IB_noSnapRestore.set(m.inode.hashBits, 1); },
     {{34, 2, 0x20}}},
    {"access ACL", [](FileMetadata &m) { m.inode.extendedAcl = 5; }, {{88, 4, 1}}},
    {"replicated", [](FileMetadata &m) {
       m.inode.currentMetadataReplicas = 2;
       m.inode.currentDataReplicas = 2;
     }, {{34, 2, 0x600}}},
    {"inode flags", [](FileMetadata &m) {
       for (const InodeBits *b : {&IB_exposed, &IB_illReplicated, &IB_unbalanced, &IB_dataUpdateMiss,
                                  &IB_metaUpdateMiss})
         b->set(m.inode.flagBits, 1);
       IB_illPlaced.set(m.inode.placeBits, 1);
     }, {{34, 2, 0xF900}}},
    {"user quota file", [&](FileMetadata &) { g.userQFInode = kFile; }, {{34, 2, 0x2}}},
    {"group quota file", [&](FileMetadata &) { g.groupQFInode = kFile; }, {{34, 2, 0x4}}},
    {"fileset quota file", [&](FileMetadata &) { g.filesetQFInode = kFile; }, {{34, 2, 0x40}}},
  };
  for (const Case &c : cases)
  {
    g.userQFInode = g.groupQFInode = g.filesetQFInode = -1;
    FileMetadata &m = baseFile();
    c.change(m);
    std::string want = fromHex(kGolden);
    ASSERT_EQ(want.size(), sizeof(kova_iattr_t));
    for (const Patch &p : c.want)
      apply(want, p);
    std::string got(sizeof(kova_iattr_t), '\x55');
    m.cachedInode2iattr(&got[0], static_cast<int>(got.size()));
    EXPECT_EQ(got, want) << c.name;
    dropFile(m.getOfP());
  }
  g.userQFInode = g.groupQFInode = g.filesetQFInode = -1;
}

TEST_F(FileAttrRecord, OlderFormatsKnowOnlyTheFirstPool)
{
  d.sg->sgDesc.curFmtVersion = 900;
  for (int index : {0, 1})
  {
    FileMetadata &m = baseFile();
    m.inode.dataPoolIndex = static_cast<uint8_t>(index);
    kova_iattr r;
    m.cachedInode2iattr(&r);
    EXPECT_EQ(r.ia_pool, index == 0 ? 0 : -1) << index;
    dropFile(m.getOfP());
  }
  d.sg->sgDesc.curFmtVersion = 1000;
}

}  // namespace
