// The daemon's handlers of the lock manager's kernel requests, called with
// records laid out as the module sends them: lookups, fetches, token
// requests and releases, the daemon not yet ready, and malformed records,
// which are answered and counted instead of stopping the daemon.
#include <gtest/gtest.h>

#include <string.h>

#include "qx/lockmgr/tests/lockMgrTestSupport.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/SharedSegment.h"

namespace {

class MBHandlersTest : public LockMgrTest
{
 protected:
  void SetUp() override
  {
    LockMgrTest::SetUp();
    files = makeTable(objClassFile, 1, 16, 8, 0);
    data = makeTable(objClassData, 0, 16, 8, 0);
    memset(rec, 0, sizeof rec);
  }
  MailboxHeader *hdr(uint32_t msgType)
  {
    auto *h = reinterpret_cast<MailboxHeader *>(rec);
    h->msgType = msgType;
    h->allocType = 4;
    return h;
  }
  MBHashLookupParms *lookupRec(uint16_t oclass, uint32_t n)
  {
    hdr(20);
    auto *p = reinterpret_cast<MBHashLookupParms *>(rec);
    p->mbStripeGroupP = &sg;
    p->mbObjClass = oclass;
    p->mbKey = key(n);
    p->mbErr = 0xFFFFFFFFu;
    return p;
  }
  MBHashFetchParms *fetchRec(uint32_t msgType, CacheObj *cP, int otype, int mode)
  {
    hdr(msgType);
    auto *p = reinterpret_cast<MBHashFetchParms *>(rec);
    p->mbObjP = cP;
    p->mbObjType = static_cast<uint16_t>(otype);
    p->mbMode = static_cast<int16_t>(mode);
    p->mbXferArg = 0x77;
    p->mbErr = 0xFFFFFFFFu;
    return p;
  }
  alignas(8) char rec[MB_FETCH_ARGS_LEN + 80];
  TestTable *files = nullptr;
  TestTable *data = nullptr;
};

TEST_F(MBHandlersTest, ALookupCreatesTheObjectForTheKernel)
{
  static_assert(sizeof(MBHashLookupParms) == 76);
  MBHashLookupParms *p = lookupRec(objClassFile, 3);
  HandleMBHashLookup(&p->hdr);
  EXPECT_EQ(p->mbErr, 0u);
  auto *fP = static_cast<TestFile *>(p->mbRetObjP.get());
  ASSERT_NE(fP, nullptr);
  EXPECT_EQ(fP->key, key(3));
  EXPECT_EQ(fP->cached, 0);
  EXPECT_EQ(fP->holdCount, 1);
  EXPECT_FALSE(fP->mutex.isLockedByCaller());

  // The kernel gives its hold back: the object is retired.
  hdr(35);
  auto *r = reinterpret_cast<MBHashReleaseParms *>(rec);
  r->mbObjP = fP;
  HandleMBHashRelease(&r->hdr);
  EXPECT_EQ(fP->holdCount, 0);
  EXPECT_EQ(files->nRegularInUse, 0);
}

TEST_F(MBHandlersTest, NotReadyAnswers52AndDropsTheHoldsOfRequestsNobodyAnswers)
{
  shSeg()->acceptingNewSessions = 0;
  MBHashLookupParms *l = lookupRec(objClassFile, 1);
  HandleMBHashLookup(&l->hdr);
  EXPECT_EQ(l->mbErr, 52u);
  EXPECT_EQ(files->nRegularInUse, 0);

  TestFile *fP = heldFile(2);
  fP->cacheObjFlags = 0;
  TestFile *gP = heldFile(3);
  ASSERT_EQ(gP->mutex.kAcquire(), E_OK);
  gP->cacheObjHoldM();  // two holds: one stays
  gP->mutex.release();
  struct
  {
    uint32_t msgType;
    int otype;
    TestFile *obj;
    int holdsAfter;
  } cases[] = {{18, objTypeInode, gP, 2}, {106, objTypeInode, gP, 1}, {21, objTypeSMBOpLk, gP, 1},
               {120, objTypeInode, gP, 1}, {120, objTypeSMBOpLk, gP, 0}, {106, objTypeInode, fP, 0}};
  for (const auto &c : cases)
  {
    MBHashFetchParms *p = fetchRec(c.msgType, c.obj, c.otype, lm_ro);
    if (c.msgType == 18 || c.msgType == 106)
      HandleMBHashFetch(&p->hdr);
    else
      HandleMBHashAcquireToken(&p->hdr);
    EXPECT_EQ(p->mbErr, 52u) << c.msgType;
    EXPECT_EQ(c.obj->holdCount, c.holdsAfter) << c.msgType << " " << c.otype;
  }
  EXPECT_EQ(files->fetches, 0);
}

TEST_F(MBHandlersTest, AFetchHandsTheLockToTheKernel)
{
  TestFile *fP = heldFile(4);
  MBHashFetchParms *p = fetchRec(18, fP, objTypeInode, lm_ww);
  HandleMBHashFetch(&p->hdr);
  EXPECT_EQ(p->mbErr, 0u);
  EXPECT_EQ(files->fetches, 1);
  EXPECT_EQ(fP->inode.get_obj_status(), LkObj::valid);
  EXPECT_EQ(fP->inode.lock_state, lsWwLock);
  EXPECT_EQ(fP->inode.writer, 0x77);  // the kernel operation's id
  EXPECT_FALSE(fP->inode.lock_flags & lfDaemonWriter);
  EXPECT_EQ(fP->holdCount, 2);  // the kernel's, and the lock's

  // In nl nothing is handed over; an error comes back as it is.
  p = fetchRec(18, fP, objTypeMnode, lm_nl);
  HandleMBHashFetch(&p->hdr);
  EXPECT_EQ(p->mbErr, 0u);
  EXPECT_EQ(fP->mnode.lock_state, 0u);
  files->fetchErr = 5;
  p = fetchRec(18, fP, objTypeDMAPI, lm_ro);
  HandleMBHashFetch(&p->hdr);
  EXPECT_EQ(p->mbErr, 5u);
  EXPECT_EQ(fP->dmapi.lock_state, 0u);
  EXPECT_EQ(fP->holdCount, 2);

  // The asynchronous fetch always ends with the kernel's hold dropped.
  files->fetchErr = E_OK;
  TestData *dP = heldData(5);
  p = fetchRec(106, dP, objTypeData, lm_nl);
  HandleMBHashFetch(&p->hdr);
  EXPECT_EQ(p->mbErr, 0u);
  EXPECT_EQ(data->fetches, 1);
  EXPECT_EQ(dP->holdCount, 0);
}

TEST_F(MBHandlersTest, TokenRequests)
{
  TestFile *fP = heldFile(6);
  MBHashFetchParms *p = fetchRec(21, fP, objTypeInode, lm_ro);
  HandleMBHashAcquireToken(&p->hdr);
  EXPECT_EQ(p->mbErr, 109u);
  EXPECT_EQ(fP->holdCount, 1);
  p = fetchRec(120, fP, objTypeInode, lm_ro);
  HandleMBHashAcquireToken(&p->hdr);
  EXPECT_EQ(p->mbErr, 109u);
  EXPECT_EQ(fP->holdCount, 1);

  static int oplockCalls;
  oplockCalls = 0;
  fileCacheCalls.acquireOplockTokenM = [](CacheObj *cP, int mode, int) -> Errno {
    oplockCalls++;
    EXPECT_TRUE(cP->mutex.isLockedByCaller());
    EXPECT_EQ(mode, lm_ro);
    return E_OK;
  };
  ASSERT_EQ(fP->mutex.kAcquire(), E_OK);
  fP->cacheObjHoldM();
  fP->mutex.release();
  p = fetchRec(21, fP, objTypeSMBOpLk, lm_ro);
  HandleMBHashAcquireToken(&p->hdr);
  EXPECT_EQ(p->mbErr, 0u);
  EXPECT_EQ(fP->holdCount, 2);
  p = fetchRec(120, fP, objTypeSMBOpLk, lm_ro);
  HandleMBHashAcquireToken(&p->hdr);
  EXPECT_EQ(fP->holdCount, 1);
  EXPECT_EQ(oplockCalls, 2);
}

TEST_F(MBHandlersTest, MalformedRecordsAreAnsweredAndCounted)
{
  TestFile *fP = heldFile(7);
  TestFile *unheldP = heldFile(8);
  unheldP->holdCount = 0;
  alignas(8) static char junk[sizeof(TestFile)];
  memset(junk, 0, sizeof junk);
  static TestFile *classless;
  classless = heldFile(9);
  classless->setClassList(objClassAlloc, 0);  // a class without a table

  uint32_t before = mbBadRecords;
  struct
  {
    uint32_t msgType;
    CacheObj *obj;
    int otype;
    int mode;
  } cases[] = {{18, nullptr, objTypeInode, lm_ro},
               {18, reinterpret_cast<CacheObj *>(junk), objTypeInode, lm_ro},
               {106, unheldP, objTypeInode, lm_ro},
               {18, classless, objTypeInode, lm_ro},
               {18, fP, 14, lm_ro},
               {18, fP, objTypeData, lm_ro},    // a type of another class
               {18, fP, objTypeBR, lm_ro},      // a byte-range type has no lock to hand over
               {18, fP, objTypeInode, 0x44},    // the SMB bit
               {21, nullptr, objTypeSMBOpLk, lm_ro},
               {21, unheldP, objTypeSMBOpLk, lm_ro}};
  int n = 0;
  for (const auto &c : cases)
  {
    MBHashFetchParms *p = fetchRec(c.msgType, c.obj, c.otype, c.mode);
    if (c.msgType == 21)
      HandleMBHashAcquireToken(&p->hdr);
    else
      HandleMBHashFetch(&p->hdr);
    EXPECT_EQ(p->mbErr, static_cast<uint32_t>(E_INVAL)) << n;
    n++;
  }
  hdr(35);
  auto *r = reinterpret_cast<MBHashReleaseParms *>(rec);
  r->mbObjP = reinterpret_cast<CacheObj *>(junk);
  HandleMBHashRelease(&r->hdr);
  n++;
  MBHashLookupParms *l = lookupRec(9, 1);
  HandleMBHashLookup(&l->hdr);
  EXPECT_EQ(l->mbErr, static_cast<uint32_t>(E_INVAL));
  l = lookupRec(objClassFile, 1);
  l->mbStripeGroupP = nullptr;
  HandleMBHashLookup(&l->hdr);
  EXPECT_EQ(l->mbErr, static_cast<uint32_t>(E_INVAL));
  n += 2;
  EXPECT_EQ(mbBadRecords - before, static_cast<uint32_t>(n));
  EXPECT_EQ(fP->holdCount, 1);
  EXPECT_EQ(files->fetches, 0);
}

}  // namespace
