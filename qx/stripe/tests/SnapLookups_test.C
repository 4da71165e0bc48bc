// The lookups the file system code makes in a stripe group's snapshot and
// pool tables, and in the user-id remapping caches: ids, mount ids,
// validity, the latest snapshot, pool names and cache entries by age.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/UIDDomain.h"
#include "qx/classes/basic/InodeTimeValue.h"
#include "qx/disk/tests/diskTestSupport.h"
#include "qx/fs/FileUID.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/tests/daemonTestSupport.h"

namespace {

class SnapLookupTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    Errno err = E_OK;
    sg = new StripeGroup("fs1", nullptr, &err);
    ASSERT_EQ(err, E_OK);
    sg->sgDesc.curFmtVersion = 903;
    sg->sgDesc.maxSGSnapItems = 8;
    sg->sgDesc.nSGSnapItems = 0;
    sg->sgDesc.snapDataP = static_cast<SGSnapData *>(sgSharedAlloc(8 * sizeof(SGSnapData)));
    ASSERT_NE(sg->sgDesc.snapDataP, nullptr);
    memset(static_cast<void *>(sg->sgDesc.snapDataP), 0, 8 * sizeof(SGSnapData));
  }
  void TearDown() override
  {
    for (int i = 0; i < sg->sgDesc.nSGSnapItems; i++)
      sgSharedFree(sg->sgDesc.snapDataP[i].snapDirNameP);
    sgSharedFree(sg->sgDesc.snapDataP);
    sg->sgDesc.snapDataP = nullptr;
    sg->sgDesc.maxSGSnapItems = sg->sgDesc.nSGSnapItems = 0;
    delete sg;
  }
  SGSnapData &put(int id, int status, int mountId)
  {
    SGSnapData &s = sg->sgDesc.snapDataP[sg->sgDesc.nSGSnapItems++];
    s.snapId = id;
    s.snapStatus = status;
    s.snapMountId = mountId;
    s.snapDirNameP = sgSharedCopy(("s" + std::to_string(id)).c_str());
    s.snapXAttrFileInode = s.snapUserQFInode = s.snapGroupQFInode = s.snapFilesetQFInode = -1;
    return s;
  }

  StripeGroup *sg = nullptr;
};

TEST_F(SnapLookupTest, SnapshotIdsMountIdsAndValidity)
{
  put(3, SnapValid, 1);
  put(65541, SnapRestoring, 2);
  put(12, SnapBeingDeleted, 3);
  put(14, SnapBeingEmptied, 4);

  // The active file system and the link directory have fixed mount ids,
  // whatever the table says.
  put(0, SnapBeingDeleted, 6);
  put(-2, SnapInvalid, 7);
  EXPECT_EQ(sg->getMountSnapId(0), 0);
  EXPECT_EQ(sg->getMountSnapId(-2), 32);
  EXPECT_TRUE(sg->isSnapshotValid(0));

  EXPECT_EQ(sg->getMountSnapId(12), 3);
  EXPECT_EQ(sg->getMountSnapId(99), -1);
  EXPECT_EQ(sg->getSnapIdFromLocalId(5), 65541);
  EXPECT_EQ(sg->getSnapIdFromLocalId(6), -1);
  EXPECT_EQ(sg->getSnapIdFromMountId(4), 14);
  EXPECT_EQ(sg->getSnapIdFromMountId(9), -1);
  EXPECT_EQ(sg->getSnapIdViaName("s12"), 12);
  EXPECT_EQ(sg->getSnapIdViaName("s99"), -1);
  // A snapshot's name by id, only whole.
  char name[8];
  memset(name, 'x', sizeof name);
  EXPECT_EQ(sg->copySnapshotName(12, 3, name), 7);
  EXPECT_EQ(name[0], 'x');
  ASSERT_EQ(sg->copySnapshotName(12, 4, name), E_OK);
  EXPECT_STREQ(name, "s12");
  EXPECT_EQ(sg->copySnapshotName(99, sizeof name, name), E_NOENT);
  EXPECT_EQ(sg->copySnapshotName(-1, sizeof name, name), E_NOENT);

  struct
  {
    SGSnapId id;
    bool valid;
  } validity[] = {{3, true}, {65541, true}, {12, false}, {14, false}, {99, false}};
  for (auto &c : validity)
    EXPECT_EQ(sg->isSnapshotValid(c.id), c.valid) << c.id;

  // The base identity comes back in host order; an unknown id leaves the
  // outputs alone.
  SGSnapData &s = sg->sgDesc.snapDataP[0];
  StoreBe64(s.resIdSnapId, 0x0102030405060708ull);
  StoreBe64(s.snapTime, 0x1112131415161718ull);
  s.resIdStripeId.word[0] = 0xAA;
  uint64_t base = 0, time = 0;
  DiskUID uid{};
  ASSERT_EQ(sg->getSnapBaseId(3, &base, &uid, &time), E_OK);
  EXPECT_EQ(base, 0x0102030405060708ull);
  EXPECT_EQ(time, 0x1112131415161718ull);
  EXPECT_EQ(uid.word[0], 0xAAu);
  base = 7;
  ASSERT_EQ(sg->getSnapBaseId(99, &base, &uid, &time), E_OK);
  EXPECT_EQ(base, 7u);
}

TEST_F(SnapLookupTest, InvalidatingASnapshotMountAsksTheModuleByMountId)
{
  put(7, SnapValid, 5);
  static std::vector<int> asked;
  asked.clear();
  SGKernelCalls saved = StripeGroup::kernelCalls;
  StripeGroup::kernelCalls.invalidateSnapshot = [](StripeGroup *, int mountId) {
    asked.push_back(mountId);
    return 0;
  };
  sg->invalidateSnapMount(7);
  sg->invalidateSnapMount(99);  // no such snapshot: nothing asked
  sg->invalidateSnapMount(-2);
  StripeGroup::kernelCalls = saved;
  EXPECT_EQ(asked, (std::vector<int>{5, 32}));
}

TEST_F(SnapLookupTest, LatestSnapshotAndTheLatestLink)
{
  put(5, SnapValid, 1);
  put(8, SnapValid, 2);
  put(9, SnapBeingDeleted, 3);
  sg->descMutex.acquire();
  EXPECT_EQ(sg->getLatestSnapItem(0)->snapId, 8);
  EXPECT_EQ(sg->getLatestSnapItem(8)->snapId, 8);
  EXPECT_EQ(sg->getLatestSnapItem(10), nullptr);

  // Without a latest link: -1, the mount id untouched.
  int32_t mountId = 77;
  sg->snapDirLatestId = -1;
  EXPECT_EQ(sg->getSnapDirLatestId(&mountId), -1);
  EXPECT_EQ(mountId, 77);
  sg->sgDesc.snapDirLatestP = sgSharedCopy("latest");
  EXPECT_EQ(sg->getSnapDirLatestId(&mountId), 8);
  EXPECT_EQ(mountId, 2);
  // The cached id holds until it is reset.
  sg->sgDesc.snapDataP[1].snapStatus = SnapBeingDeleted;
  EXPECT_EQ(sg->getSnapDirLatestId(nullptr), 8);
  sg->snapDirLatestId = -1;
  EXPECT_EQ(sg->getSnapDirLatestId(&mountId), 5);
  EXPECT_EQ(mountId, 1);
  sgSharedFree(sg->sgDesc.snapDirLatestP);
  sg->sgDesc.snapDirLatestP = nullptr;
  sg->descMutex.release();

  EXPECT_DEATH(sg->getLatestSnapItem(0), "lockWordCopy");
}

TEST_F(SnapLookupTest, SnapshotDirectoryEntries)
{
  put(5, SnapValid, 1);
  put(8, SnapValid, 2);
  put(9, SnapBeingDeleted, 3);
  sg->sgDesc.snapDirLatestP = sgSharedCopy("latest");
  sg->snapDirLatestId = -1;
  FileUID root;
  root.inodeNum = 3;
  root.gen.set(0x10001);
  root.filesetId = 0;
  struct
  {
    const char *name;
    Errno want;
    SGSnapId id;
    int isVolatile;
  } cases[] = {{"s5", E_OK, 5, 0}, {"s8", E_OK, 8, 0}, {"s9", E_NOENT, 0, 0}, {"S5", E_NOENT, 0, 0},
               {"latest", E_OK, 8, 1}, {"none", E_NOENT, 0, 0}};
  for (auto &c : cases)
  {
    SCOPED_TRACE(c.name);
    FileUID got;
    int type = 0, isVolatile = -1;
    ASSERT_EQ(sg->lookupSnapDirEntry(nullptr, c.name, 1, root, &got, &type, &isVolatile), c.want);
    if (c.want != E_OK)
      continue;
    EXPECT_EQ(got.snapId, c.id);
    EXPECT_EQ(got.inodeNum, 3);
    EXPECT_EQ(got.gen.get(), 0x10001u);
    EXPECT_EQ(type, 0x4000);
    EXPECT_EQ(isVolatile, c.isVolatile);
  }

  // The link directory: itself, its parent, and the snapshots by name.
  FileUID dir = root, parent = root;
  dir.inodeNum = 1000;
  dir.snapId = -2;
  parent.inodeNum = 50;
  FileUID got;
  int type = 0, isVolatile = -1;
  ASSERT_EQ(sg->lookupSnapLinkEntry(nullptr, ".", 0, dir, parent, &got, &type, &isVolatile), E_OK);
  EXPECT_TRUE(got == dir);
  EXPECT_EQ(isVolatile, 0);
  ASSERT_EQ(sg->lookupSnapLinkEntry(nullptr, "..", 0, dir, parent, &got, &type, &isVolatile), E_OK);
  EXPECT_TRUE(got == parent);
  ASSERT_EQ(sg->lookupSnapLinkEntry(nullptr, "s5", 0, dir, parent, &got, &type, &isVolatile), E_OK);
  EXPECT_EQ(got.inodeNum, 50);
  EXPECT_EQ(got.snapId, 5);
  EXPECT_EQ(sg->lookupSnapLinkEntry(nullptr, "s9", 0, dir, parent, &got, &type, &isVolatile), E_NOENT);
  EXPECT_DEATH((void)sg->lookupSnapLinkEntry(nullptr, ".", 0, root, parent, &got, &type, &isVolatile),
               "dirId.snapId == \\(\\(SGSnapId\\) -2\\)");
  sgSharedFree(sg->sgDesc.snapDirLatestP);
  sg->sgDesc.snapDirLatestP = nullptr;
}

TEST_F(SnapLookupTest, QuotaAndAttributeFilesOfASnapshot)
{
  SGSnapData &s = put(4, SnapValid, 1);
  s.snapUserQFInode = 20;
  s.snapGroupQFInode = 21;
  s.snapFilesetQFInode = 22;
  s.snapXAttrFileInode = 23;
  struct
  {
    int inode;
    int type;  // 3: any quota file, 4: attribute file
    SGSnapId id;
    bool want;
  } cases[] = {{20, 0, 4, true}, {20, 1, 4, false}, {21, 1, 4, true}, {22, 2, 4, true}, {22, 3, 4, true},
               {23, 3, 4, false}, {23, 4, 4, true}, {20, 4, 4, false}, {20, 0, 5, false}, {-1, 3, 4, false}};
  for (auto &c : cases)
  {
    bool got = c.type == 4 ? sg->isSnapXAttrFile(c.inode, c.id)
               : c.type == 3 ? sg->isSnapQuotaFile(c.inode, c.id)
                             : sg->isSnapQuotaFile(c.inode, c.id, c.type);
    EXPECT_EQ(got, c.want) << c.inode << " " << c.type << " " << c.id;
  }
  EXPECT_DEATH((void)sg->isSnapQuotaFile(20, 0, 0), "snapId != \\(\\(SGSnapId\\) 0\\)");
  EXPECT_DEATH((void)sg->isSnapQuotaFile(20, 4, 3), "\\(\\(type\\) == 0");
}

TEST_F(SnapLookupTest, PoolNames)
{
  StripeGroupDesc &d = sg->sgDesc;
  ASSERT_EQ(d.initStoragePools(4), E_OK);
  int poolId = -1;
  ASSERT_EQ(d.createStoragePool(sg, "fastpool", &poolId), E_OK);
  ASSERT_EQ(poolId, 0x10001);

  EXPECT_STREQ(sg->getStoragePoolName(0), "system");
  EXPECT_STREQ(sg->getStoragePoolName(0x10001), "fastpool");
  EXPECT_STREQ(sg->getStoragePoolName(1), "fastpool");
  EXPECT_EQ(sg->getStoragePoolName(2), nullptr);  // a free slot
  EXPECT_EQ(sg->getStoragePoolName(4), nullptr);  // beyond the table

  char buf[16];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(sg->copyStoragePoolName(0x10001, 8, buf), 7);  // the name's length: no room for its end
  EXPECT_EQ(buf[0], 'x');
  ASSERT_EQ(sg->copyStoragePoolName(0x10001, 9, buf), E_OK);
  EXPECT_STREQ(buf, "fastpool");
  EXPECT_EQ(sg->copyStoragePoolName(2, sizeof buf, buf), E_INVAL);
  EXPECT_EQ(sg->copyStoragePoolName(1, -1, buf), 7);

  // Before pools existed every index is the system pool.
  d.curFmtVersion = 900;
  EXPECT_STREQ(sg->getStoragePoolName(3), "system");
  ASSERT_EQ(sg->copyStoragePoolName(0x10003, 7, buf), E_OK);
  EXPECT_STREQ(buf, "system");
  d.curFmtVersion = 903;
  ASSERT_EQ(d.deleteStoragePool(poolId), E_OK);
}

// ---- The user-id remapping caches

TEST(IdCacheLookup, BucketOfAnIdOrAName)
{
  EXPECT_EQ(URHashTab::hash_func(258, 7, nullptr), 3u);  // bytes 2 and 1
  EXPECT_EQ(URHashTab::hash_func(0, 7, "ab"), 6u);       // 97 + 98
  EXPECT_EQ(URHashTab::hash_func(258, 7, "ab"), 6u);     // a name wins
  EXPECT_EQ(URHashTab::hash_func(0xFFFFFFFFu, 1000, nullptr), 1020u % 1000u);
  EXPECT_EQ(URHashTab::hash_func(0, 7, "\xff\xff"), 510u % 7u);  // bytes unsigned
  EXPECT_EQ(URHashTab::hash_func(258, 0, nullptr), 0u);
}

class IdCacheTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    diskTestEnvironment();
    savedExpiration = shSeg()->uidExpiration;
    void *p = sgSharedAlloc(sizeof(UIDDomain));
    ASSERT_NE(p, nullptr);
    dom = new (p) UIDDomain();
    for (URHashTab *t : {&dom->credTab, &dom->idTab})
    {
      auto *b = static_cast<SXPtr<URCacheObj> *>(sgSharedAlloc(7 * sizeof(SXPtr<URCacheObj>)));
      ASSERT_NE(b, nullptr);
      memset(static_cast<void *>(b), 0, 7 * sizeof(SXPtr<URCacheObj>));
      t->nBuckets = 7;
      t->bucketsP = b;
    }
    InodeTimeValue t;
    t.now();
    now = t.seconds.get();
  }
  void TearDown() override
  {
    shSeg()->uidExpiration = savedExpiration;
    for (void *p : allocated)
      sgSharedFree(p);
    // The entries and buckets are the test's own: the domain's destructor
    // finds its tables empty.
    for (URHashTab *t : {&dom->credTab, &dom->idTab})
    {
      sgSharedFree(t->bucketsP.get());
      t->bucketsP = nullptr;
      t->nBuckets = 0;
    }
    dom->~UIDDomain();
    sgSharedFree(dom);
  }
  void *shared(size_t n)
  {
    void *p = sgSharedAlloc(n);
    EXPECT_NE(p, nullptr);
    memset(p, 0, n);
    allocated.push_back(p);
    return p;
  }
  // An entry stamped age seconds ago, at the head of its bucket.
  URCacheObj *add(URHashTab &t, uint32_t id, uint8_t kind, uint32_t value, uint32_t age, const char *name = nullptr)
  {
    auto *e = static_cast<URCacheObj *>(shared(sizeof(URCacheObj)));
    e->id = id;
    e->kind = kind;
    e->value = value;
    e->timeStamp = now - age;
    SXPtr<URCacheObj> &head = t.bucketsP.get()[URHashTab::hash_func(id, t.nBuckets, name)];
    e->next = head.get();
    head = e;
    return e;
  }
  uint32_t sharedName(const char *s)
  {
    char *p = static_cast<char *>(shared(strlen(s) + 1));
    strcpy(p, s);
    return sxForm(p);
  }

  UIDDomain *dom = nullptr;
  uint32_t now = 0;
  int32_t savedExpiration = 0;
  std::vector<void *> allocated;
};

TEST_F(IdCacheTest, EntriesByKindAndAge)
{
  void *cred = shared(16);
  add(dom->credTab, 500, UR_credOfUid, sxForm(cred), 100);
  add(dom->idTab, 501, UR_remappedUid, 9001, 100);
  add(dom->idTab, 501, UR_remappedGid, 9002, 10);
  add(dom->idTab, 502, UR_nameOfUid, sharedName("alice"), 10);
  struct
  {
    int32_t expiration;
    Errno cred, uid;
  } ages[] = {{60, E_UR_STALE, E_UR_STALE}, {600, E_OK, E_OK}};
  for (auto &c : ages)
  {
    SCOPED_TRACE(c.expiration);
    shSeg()->uidExpiration = c.expiration;
    void *credP = reinterpret_cast<void *>(1);
    EXPECT_EQ(dom->findCachedCred(500, &credP), c.cred);
    EXPECT_EQ(credP, c.cred == E_OK ? cred : reinterpret_cast<void *>(1));
    uint32_t newId = 0;
    EXPECT_EQ(dom->findCachedID(501, &newId, nullptr, UR_remappedUid), c.uid);
    EXPECT_EQ(newId, c.uid == E_OK ? 9001u : 0u);
  }
  uint32_t newId = 0;
  shSeg()->uidExpiration = 60;
  ASSERT_EQ(dom->findCachedID(501, &newId, nullptr, UR_remappedGid), E_OK);
  EXPECT_EQ(newId, 9002u);
  const char *name = nullptr;
  ASSERT_EQ(dom->findCachedID(502, nullptr, &name, UR_nameOfUid), E_OK);
  EXPECT_STREQ(name, "alice");
  EXPECT_EQ(dom->findCachedID(502, nullptr, &name, UR_nameOfGid), 2);
  EXPECT_EQ(dom->findCachedID(503, &newId, nullptr, UR_remappedUid), 2);
  void *credP = nullptr;
  EXPECT_EQ(dom->findCachedCred(501, &credP), 2);

  EXPECT_DEATH((void)dom->findCachedID(501, &newId, &name, UR_remappedUid), "namePP == __null");
  EXPECT_DEATH((void)dom->findCachedID(502, &newId, &name, UR_nameOfUid), "newid == __null");
}

TEST_F(IdCacheTest, ACredentialOfAUserNameIsMatchedByName)
{
  // The value is a record whose first word is the name.
  auto *rec = static_cast<SXPtr<char> *>(shared(sizeof(SXPtr<char>)));
  rec->setStored(sharedName("bob"));
  URCacheObj *e = add(dom->credTab, 0, UR_credOfUserName, sxForm(rec), 0, "bob");
  EXPECT_EQ(dom->credTab.find(0, UR_credOfUserName, "bob"), e);
  EXPECT_EQ(dom->credTab.find(0, UR_credOfUserName, "bo"), nullptr);
  EXPECT_EQ(dom->credTab.find(0, UR_credOfUid, nullptr), nullptr);
  EXPECT_TRUE(e->match(12345, UR_credOfUserName, "bob"));  // the id does not count
  EXPECT_FALSE(e->match(0, UR_credOfUserName, nullptr));

  // isStale: older than the age only.
  e->timeStamp = now - 100;
  EXPECT_TRUE(e->isStale(60));
  EXPECT_FALSE(e->isStale(600));
  EXPECT_FALSE(e->isStale(now + 5));  // an age beyond the clock
}

}  // namespace
