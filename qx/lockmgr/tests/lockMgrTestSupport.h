// What the lock manager's tests share: a segment in plain memory with its
// heap pools (FakeSegment), cached objects of the File class (lock objects
// of types 2 to 6, byte-range objects 7 and 8) and the Data class (type 9)
// registered at their offsets, and a table whose owner operations the
// tests steer.
#ifndef QX_LOCKMGR_TESTS_LOCKMGRTESTSUPPORT_H
#define QX_LOCKMGR_TESTS_LOCKMGRTESTSUPPORT_H

#include <gtest/gtest.h>

#include <functional>

#include "qx/lockmgr/BR/BRLock.h"
#include "qx/lockmgr/ShHash/MBHashParms.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/lockmgr/ShHash/FileCacheCalls.h"
#include "qx/pagemgr/tests/FakeSegment.h"
#include "qx/stripe/StripeGroup.h"

// A cached file as the file cache lays it out, as far as the lock manager
// sees it.
struct TestFile : CacheObj
{
  uint32_t fmode = 0100644;
  LkObj inode, mnode, dmapi, smbOpen, smbOpLk;
  BrObj br, fcntl;
  BRL brl;
  TestFile()
    : CacheObj(47),  // "InodeCacheObj"
      inode(this, objTypeInode), mnode(this, objTypeMnode), dmapi(this, objTypeDMAPI),
      smbOpen(this, objTypeSMBOpen), smbOpLk(this, objTypeSMBOpLk), br(this, objTypeBR),
      fcntl(this, objTypeFcntl), brl(this)
  {
  }
};

struct TestData : CacheObj
{
  LkObj data;
  TestData() : CacheObj(137), data(this, objTypeData) {}  // "BufDescCacheObj"
};

// A table of the File or the Data class; its owner operations are steered
// by the fields below.
class TestTable : public SharedHashTab
{
 public:
  TestTable(int oclass, int needToken, int nbuckets, int maxFree, int maxCompactArg)
    : SharedHashTab(oclass, needToken, nbuckets, maxFree, maxCompactArg)
  {
  }

  [[nodiscard]] Errno fetch(CacheObj *cP, int otype, int mode, int flags, void *argsP, int word) override;
  CacheObj *new_entry() override;
  void delete_entry(CacheObj *cP) override;
  void compactObject(CacheObj *cP, CompactOpenFile *coP) override;
  CompactOpenFile *new_compact() override;

  // Steering and what happened.
  Errno fetchErr = E_OK;
  int fetches = 0;
  int newEntries = 0;
  int deletes = 0;
  bool failNewEntry = false;
  bool failNewCompact = false;
  std::function<void()> duringNewEntry;
};

// Makes the segment and registers the object types (once per process);
// every test starts on a single node with the daemon ready.
class LockMgrTest : public ::testing::Test
{
 protected:
  void SetUp() override;
  void TearDown() override;

  // A table of the class, in the segment; destroyed by TearDown.
  TestTable *makeTable(int oclass, int needToken = 1, int nbuckets = 64, int maxFree = 32,
                       int maxCompact = 0);
  static ObjKey key(uint32_t n) { return ObjKey{{0x11111111u, 0x22222222u, n, 0}}; }
  // Looks the key up with LO_CREAT and releases the object's mutex: one
  // hold for the caller.
  TestFile *heldFile(uint32_t n);
  TestData *heldData(uint32_t n);

  // A new segment of the given budget in the middle of a test, with a new
  // stripe group in it.
  void recreateSegment(int discontigBudget);
  void buildStripeGroup();
  void dropStripeGroup();

  FakeSegment fs;
  TestTable *tables[OBJ_CLASSES] = {};
  static StripeGroup &sg;
  int savedMultiNode = 0;
  int savedClusterType = 0;
  int savedStatCacheDirPct = 0;
};

#endif
