#include "qx/lockmgr/tests/lockMgrTestSupport.h"

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/lockmgr/ShHash/RevokeTab.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tm/ClientToken.h"

namespace {
alignas(StripeGroup) char sgSpace[sizeof(StripeGroup)];
bool sgBuilt = false;
}  // namespace
StripeGroup &LockMgrTest::sg = *reinterpret_cast<StripeGroup *>(sgSpace);

namespace {

template <class T>
T *inSegment()
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(T), mdShort, muGeneral, nullptr, "test object");
  return p == nullptr ? nullptr : new (p) T();
}

template <class T, class M>
int offsetIn(M T::*member)
{
  alignas(T) static char space[sizeof(T)];
  T *t = reinterpret_cast<T *>(space);
  return static_cast<int>(reinterpret_cast<char *>(&(t->*member)) - space);
}

void registerTestTypes()
{
  static bool done = false;
  if (done)
    return;
  done = true;
  // The recording transport accepts every registration.
  Errno err = E_OK;
  auto reg = [&err](int oclass, int otype, int offset, int isBR) {
    Errno e = SharedHashTab::registerObjType(oclass, otype, offset, isBR);
    if (err == E_OK)
      err = e;
  };
  reg(objClassFile, objTypeInode, offsetIn(&TestFile::inode), 0);
  reg(objClassFile, objTypeMnode, offsetIn(&TestFile::mnode), 0);
  reg(objClassFile, objTypeDMAPI, offsetIn(&TestFile::dmapi), 0);
  reg(objClassFile, objTypeSMBOpen, offsetIn(&TestFile::smbOpen), 0);
  reg(objClassFile, objTypeSMBOpLk, offsetIn(&TestFile::smbOpLk), 0);
  reg(objClassFile, objTypeBR, offsetIn(&TestFile::br), 1);
  reg(objClassFile, objTypeFcntl, offsetIn(&TestFile::fcntl), 1);
  reg(objClassData, objTypeData, offsetIn(&TestData::data), 0);
  LOGASSERT_TEXT(err == E_OK, "err == E_OK");
}

}  // namespace

Errno TestTable::fetch(CacheObj *cP, int otype, int mode, int, void *, int)
{
  fetches++;
  if (fetchErr != E_OK)
    return fetchErr;
  // As an owner's fetch does: the contents are read, and the lock the
  // kernel asked for is taken.
  LkObj *loP = cP->lkObjP(otype);
  EXPECT_EQ(cP->mutex.kAcquire(), E_OK);
  loP->obj_status = LkObj::valid;
  Errno err = E_OK;
  if (mode != lm_nl)
  {
    int got = lm_nl;
    err = loP->lock_pelix_m(cP, mode, &got, 0, 0);
  }
  cP->mutex.release();
  return err;
}

CacheObj *TestTable::new_entry()
{
  if (duringNewEntry)
  {
    auto f = std::move(duringNewEntry);
    duringNewEntry = nullptr;
    f();
  }
  if (failNewEntry)
    return nullptr;
  newEntries++;
  if (obj_class == objClassFile)
    return inSegment<TestFile>();
  return inSegment<TestData>();
}

void TestTable::delete_entry(CacheObj *cP)
{
  deletes++;
  if (obj_class == objClassFile)
    static_cast<TestFile *>(cP)->~TestFile();
  else
    static_cast<TestData *>(cP)->~TestData();
  shSeg()->unpinnedMallocPool.shFree(cP, muGeneral);
}

void TestTable::compactObject(CacheObj *cP, CompactOpenFile *coP)
{
  coP->inodeHdr.mode = static_cast<TestFile *>(cP)->fmode;
  compactFileTokens(cP, coP);
}

CompactOpenFile *TestTable::new_compact()
{
  if (failNewCompact)
    return nullptr;
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(CompactOpenFile), mdShort, muGeneral, nullptr,
                                                "test compact");
  if (p == nullptr)
    return nullptr;
  memset(p, 0, sizeof(CompactOpenFile));
  return static_cast<CompactOpenFile *>(new (p) BaseCacheObj());
}

void LockMgrTest::SetUp()
{
  fs.create();
  // The objects' locks ask the token client for tokens, as in the daemon.
  ClientToken::registerLockManagerCalls();
  registerTestTypes();
  ASSERT_EQ(RevokeTab::Initialize(), E_OK);
  savedMultiNode = multiNode;
  savedClusterType = clusterType;
  savedStatCacheDirPct = statCacheDirPct;
  multiNode = 0;
  clusterType = 0;
  statCacheDirPct = 10;
  shSeg()->acceptingNewSessions = 1;
  buildStripeGroup();
  resetFileCacheCalls();
  LkObj::resetLockStat();
}

// A fresh stripe group for each test (its descriptor owns nothing here,
// and a descriptor cannot be copied); its names live in the segment, so it
// goes before the segment does.
void LockMgrTest::buildStripeGroup()
{
  dropStripeGroup();
  Errno err = E_OK;
  new (&sg) StripeGroup("fs1", nullptr, &err);
  sgBuilt = true;
  ASSERT_EQ(err, E_OK);
  sg.useCount = 1;  // in use, as the stripe group table hands it out
}

void LockMgrTest::dropStripeGroup()
{
  if (sgBuilt)
  {
    sg.~StripeGroup();
    sgBuilt = false;
  }
}

void LockMgrTest::recreateSegment(int discontigBudget)
{
  dropStripeGroup();
  fs.destroy();
  fs.create(discontigBudget);
  buildStripeGroup();
}

void LockMgrTest::TearDown()
{
  for (TestTable *&t : tables)
    if (t != nullptr)
    {
      t->~TestTable();
      t = nullptr;
    }
  multiNode = savedMultiNode;
  clusterType = savedClusterType;
  statCacheDirPct = savedStatCacheDirPct;
  resetFileCacheCalls();
  dropStripeGroup();
  fs.destroy();
}

TestTable *LockMgrTest::makeTable(int oclass, int needToken, int nbuckets, int maxFree, int maxCompact)
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(sizeof(TestTable), mdPermanent, muGeneral, nullptr,
                                                "test table");
  EXPECT_NE(p, nullptr);
  tables[oclass] = new (p) TestTable(oclass, needToken, nbuckets, maxFree, maxCompact);
  return tables[oclass];
}

TestFile *LockMgrTest::heldFile(uint32_t n)
{
  CacheObj *cP = nullptr;
  EXPECT_EQ(tables[objClassFile]->lookupAndHold(&cP, key(n), &sg, LO_CREAT), E_OK);
  cP->mutex.release();
  return static_cast<TestFile *>(cP);
}

TestData *LockMgrTest::heldData(uint32_t n)
{
  CacheObj *cP = nullptr;
  EXPECT_EQ(tables[objClassData]->lookupAndHold(&cP, key(n), &sg, LO_CREAT), E_OK);
  cP->mutex.release();
  return static_cast<TestData *>(cP);
}
