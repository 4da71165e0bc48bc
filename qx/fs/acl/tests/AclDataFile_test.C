// The ACL data file of a small file system formatted on two file-backed
// disks: what a mount accepts in block 0 (a zeroed block from older
// formats, a wrong magic or version), the stores (an equal image found
// again, the largest image, a new block once the last is full, nothing
// new while another node mounts) and what reads give back.
#include "qx/fs/acl/AclDataFile.h"

#include <string.h>

#include <functional>
#include <string>

#include "qx/fs/AclImageCodec.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FileSystem.h"
#include "tests/support/Eventually.h"
#include "qx/fs/acl-vfs/tests/aclBuilder.h"
#include "qx/fs/acl/AclBlock.h"
#include "qx/fs/alloc/tests/mountDestsList.h"
#include "qx/fs/formatFiles.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/qxcomm/tests/qxcTestSupport.h"
#include "qx/fs/aclrpc/AclMsgs.h"
#include "qx/fs/tests/namespaceFixture.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"

namespace {

NodeAddr fixtureMgr;
NodeAddr fixtureMgrAddr(StripeGroup *)
{
  return fixtureMgr;
}

// The file system of this node in a cluster of five (the network
// double), this node and node A mounting it, this node its manager
// unless a test says otherwise.
class AclFile : public NamespaceOps, public QxcTestNet
{
 public:
  void SetUp() override
  {
    NamespaceOps::SetUp();
    if (d.sg == nullptr || IsSkipped())
      return;
    startNet();
    savedCluster = d.sg->homeClusterP.get();
    savedAddr = d.sg->myAddr;
    savedMgrAddr = sgServices.getMgrAddr;
    // The file system's use holds its cluster.
    cc->ccUseCount++;
    d.sg->homeClusterP = cc;
    d.sg->myAddr = self;
    mountDestsTestList.count = 2;
    mountDestsTestList.dests[0] = self;
    mountDestsTestList.dests[1] = A;
    sgServices.getMgrAddr = fixtureMgrAddr;
    setManager(self);
    // The file system in the node's table, as a mount puts it.
    savedCount = StripeGroupCfg::nStripeGroups;
    ASSERT_LT(savedCount, int{StripeGroupCfg::maxStripeGroups});
    StripeGroupCfg::stripeGroupP[savedCount] = d.sg;
    StripeGroupCfg::nStripeGroups = savedCount + 1;
    // The service's own handlers in the place of the tests'.
    ASSERT_EQ(AclDataFile::classInit(), E_OK);
    // Node A answers a forwarded store or mark with success and no data.
    link.peer(A).answer = [](const SentMsg &, int *, std::string *data) { data->clear(); };
  }
  void TearDown() override
  {
    if (d.sg != nullptr && cc != nullptr)
    {
      StripeGroupCfg::stripeGroupP[savedCount] = nullptr;
      StripeGroupCfg::nStripeGroups = savedCount;
      mountDestsTestList.count = -1;
      sgServices.getMgrAddr = savedMgrAddr;
      d.sg->homeClusterP = savedCluster;
      d.sg->myAddr = savedAddr;
      cc->ccUseCount--;
      stopNet();
    }
    NamespaceOps::TearDown();
  }
  void setManager(NodeAddr m)
  {
    fixtureMgr = m;
    SGMgrData *mgrP = SGMgrData::of(d.sg);
    mgrP->clientMutex.acquire();
    mgrP->mgrAddr = m;
    mgrP->mgrChangeCount++;
    mgrP->clientMutex.release();
  }

  // A message of the service from `from`, handled by a worker: the reply.
  SentMsg deliver(NodeAddr from, int type, const std::string &data)
  {
    const size_t before = link.sentTo(from).size();
    link.request(from, AclMsgService, AclMsgVersion, type, data);
    EXPECT_TRUE(eventually([&] { return link.sentTo(from).size() > before; }));
    std::vector<SentMsg> v = link.sentTo(from);
    return v.size() > before ? v.back() : SentMsg{};
  }
  // The same, answered with success.
  bool applied(int type, const std::string &data) { return deliver(A, type, data).hdr.msg_type == MSGT_REPLY; }

  ClusterConfiguration *savedCluster = nullptr;
  NodeAddr savedAddr;
  NodeAddr (*savedMgrAddr)(StripeGroup *) = nullptr;
  int savedCount = 0;

  // Block 0 of the ACL data file changed in place and written.
  void rewriteBlock0(const std::function<void(char *)> &change)
  {
    FSOperation op;
    OpenFile *ofP = nullptr;
    ASSERT_EQ(op.createLockedFile(d.sg, FileUID::anyGeneration(INODENUM_ACLDATA_FILE), 0, lm_wa, &ofP, nullptr, 0),
              E_OK);
    ASSERT_EQ(ofP->metadata.getInode(GenNum(0xFFFFFFFFu), 0x20, nullptr), E_OK);
    ASSERT_EQ(op.acquireBuffer(0, lm_xw, ofP, LO_CREAT | fsoFetchBlock), E_OK);
    BufferDesc *bdP = op.bgP;
    ASSERT_EQ(bdP->makeBufferValid(&op, 0, -1, 0x01), E_OK);
    change(bdP->bufAddr());
    bdP->becameDirty();
    EXPECT_EQ(bdP->flushBuffer(0), E_OK);
    op.releaseBuffer(1, lm_nl);
    op.relAllLocks();
  }
};

// A classic ACL of len bytes (24 + 8 per entry): named users from first.
std::vector<unsigned char> classicAcl(uint32_t len, uint32_t first = 1000)
{
  acltest::Image img(aclVersionPosix);
  for (uint32_t id = first; img.bytes().size() + aceShortLen <= len; id++)
    img.user(id, 4);
  return img.bytes();
}

const ACL *asAcl(const std::vector<unsigned char> &b)
{
  return reinterpret_cast<const ACL *>(b.data());
}

// What a retrieval of index gives back: the error, the stored image.
Errno readBack(AclDataFile *fileP, uint32_t index, std::vector<unsigned char> *imageP)
{
  AclAccess a;
  Errno err = fileP->retrieveAcl(index, &a);
  if (err == E_OK)
  {
    imageP->assign(a.aclP, a.aclP + a.aclLen);
    EXPECT_EQ(a.otherByteOrder, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    fileP->releaseAcl(&a);
  }
  return err;
}

std::vector<unsigned char> storedForm(std::vector<unsigned char> b)
{
  EXPECT_EQ(byteSwapAcl(b.data(), static_cast<uint32_t>(b.size()), nullptr), E_OK);
  return b;
}

TEST_F(AclFile, StoresFindEqualImagesAndReadsGiveThemBack)
{
  AclDataFile file(d.sg);
  ASSERT_EQ(file.initAclFile(), E_OK);
  EXPECT_EQ(file.dataBytesPerBlock(), blockBytes);
  std::vector<unsigned char> got;
  EXPECT_EQ(readBack(&file, 0, &got), E_VALIDATE) << "index 0 names no record";
  EXPECT_EQ(readBack(&file, 2, &got), E_VALIDATE) << "a free record";
  const std::vector<unsigned char> a = classicAcl(40);
  uint32_t first = 0, again = 0;
  ASSERT_EQ(file.storeAcl(40, asAcl(a), &first), E_OK);
  EXPECT_EQ(first, 2u) << "the first record follows the header";
  const int32_t used = file.usageCount();
  ASSERT_EQ(file.storeAcl(40, asAcl(a), &again), E_OK);
  EXPECT_EQ(again, first);
  EXPECT_EQ(file.usageCount(), used) << "nothing written the second time";
  ASSERT_EQ(readBack(&file, first, &got), E_OK);
  EXPECT_EQ(got, storedForm(a)) << "kept big-endian";
  EXPECT_EQ(readBack(&file, first + 1, &got), E_VALIDATE) << "inside a record";
  // The module's fetch of a block, for reading only: the block a
  // retrieval holds, handed out once more in ro.
  {
    AclAccess held;
    ASSERT_EQ(file.retrieveAcl(first, &held), E_OK);
    auto *bdP = static_cast<BufferDesc *>(held.bufDescP);
    FSOperation op;
    EXPECT_EQ(file.fetchAclBuffer(0, lm_xw, &op), E_INVAL);
    EXPECT_EQ(file.fetchAclBuffer(0, lm_ro, &op), E_OK);
    op.relAllLocks();
    bdP->bufLk.unlock_pelix(bdP, lm_ro);
    file.releaseAcl(&held);
  }
  // Another object, as after a remount: its tables come from the disk.
  AclDataFile other(d.sg);
  ASSERT_EQ(other.initAclFile(), E_OK);
  ASSERT_EQ(other.storeAcl(40, asAcl(a), &again), E_OK);
  EXPECT_EQ(again, first);
  EXPECT_EQ(other.usageCount(), used);
}

TEST_F(AclFile, TheLargestImageFitsAndAFullBlockAddsTheNext)
{
  AclDataFile file(d.sg);
  ASSERT_EQ(file.initAclFile(), E_OK);
  const std::vector<unsigned char> big = classicAcl(aclMaxDataLen);
  ASSERT_EQ(big.size(), aclMaxDataLen);
  uint32_t index = 0;
  std::vector<unsigned char> tooBig = big;
  tooBig.push_back(0);
  EXPECT_EQ(file.storeAcl(aclMaxDataLen + 1, asAcl(tooBig), &index), E_INVAL);
  ASSERT_EQ(file.storeAcl(aclMaxDataLen, asAcl(big), &index), E_OK);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(file.usageCount(), static_cast<int32_t>(aclMaxRecordLen / aclUnit));
  // Block 0 has no room left for a second one: block 1 is added.
  const std::vector<unsigned char> big2 = classicAcl(aclMaxDataLen, 50000);
  uint32_t second = 0;
  ASSERT_EQ(file.storeAcl(aclMaxDataLen, asAcl(big2), &second), E_OK);
  EXPECT_EQ(second, static_cast<uint32_t>(blockBytes / aclUnit));
  std::vector<unsigned char> got;
  ASSERT_EQ(readBack(&file, second, &got), E_OK);
  EXPECT_EQ(got, storedForm(big2));
  // A small image still finds the room left in block 0.
  const std::vector<unsigned char> small = classicAcl(32);
  uint32_t third = 0;
  ASSERT_EQ(file.storeAcl(32, asAcl(small), &third), E_OK);
  EXPECT_EQ(third, 2u + aclMaxRecordLen / aclUnit);
}

template <typename T>
std::string bytesOf(const T &v)
{
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

std::string bytesOf(const std::vector<unsigned char> &v)
{
  return std::string(v.begin(), v.end());
}

// The file opened as the mounted file system's, its first record (a
// classic ACL of 40 bytes) stored.
void openWithFirstRecord(StripeGroup *sg, AclDataFile *fileP, uint32_t *indexP)
{
  ASSERT_EQ(fileP->initAclFile(), E_OK);
  sg->fsP->aclDataFileP = fileP;
  ASSERT_EQ(fileP->storeAcl(40, asAcl(classicAcl(40)), indexP), E_OK);
}

// A new record is told to every mounting node: by the manager directly
// (this node included, which finds it cached and changes nothing), by
// another node through the manager.  An equal image tells nothing.
TEST_F(AclFile, ANewRecordIsToldToEveryMountingNodeThroughTheManager)
{
  AclDataFile file(d.sg);
  const std::vector<unsigned char> a = classicAcl(40);
  uint32_t index = 0;
  ASSERT_NO_FATAL_FAILURE(openWithFirstRecord(d.sg, &file, &index));
  const int32_t used = file.usageCount();
  EXPECT_EQ(used, static_cast<int32_t>(aclRecordLengthFor(40) / aclUnit)) << "the news to itself counts nothing";
  std::vector<std::string> toA = link.dataSentTo(A, AclMsgService, aclMsgStore);
  ASSERT_EQ(toA.size(), 1u);
  AclStoreInfo info;
  ASSERT_EQ(toA[0].size(), aclMsgIdLen + sizeof info + 40);
  EXPECT_EQ(toA[0].substr(0, aclMsgIdLen), bytesOf(d.sg->sgUid));
  memcpy(&info, toA[0].data() + aclMsgIdLen, sizeof info);
  EXPECT_EQ(info.index, index);
  EXPECT_EQ(info.freeLen, aclUsableBytes(static_cast<uint32_t>(blockBytes)) - aclAreaStart(0));
  EXPECT_EQ(info.largestFree, static_cast<int32_t>(info.freeLen - aclRecordLengthFor(40)));
  EXPECT_EQ(info.reformatted, 0u);
  EXPECT_EQ(toA[0].substr(aclMsgIdLen + sizeof info), bytesOf(storedForm(a))) << "the image as stored";
  uint32_t again = 0;
  ASSERT_EQ(file.storeAcl(40, asAcl(a), &again), E_OK);
  EXPECT_EQ(link.dataSentTo(A, AclMsgService).size(), 1u) << "an equal image is found, nothing told";

  // Node A manages the file system: the news goes to it, to forward.
  setManager(A);
  const std::vector<unsigned char> b = classicAcl(48, 3000);
  uint32_t other = 0;
  ASSERT_EQ(file.storeAcl(48, asAcl(b), &other), E_OK);
  std::vector<std::string> bc = link.dataSentTo(A, AclMsgService, aclMsgBcast);
  ASSERT_EQ(bc.size(), 1u);
  ASSERT_EQ(bc[0].size(), aclBcastFixedLen + sizeof info + 48);
  uint32_t type = 9;
  memcpy(&type, bc[0].data(), 4);
  EXPECT_EQ(type, static_cast<uint32_t>(aclBcastStore));
  memcpy(&info, bc[0].data() + aclBcastFixedLen, sizeof info);
  EXPECT_EQ(info.index, other);
  EXPECT_EQ(link.dataSentTo(A, AclMsgService, aclMsgStore).size(), 1u) << "the manager forwards it, not this node";

  // A manager that refuses the news: the store fails with its answer,
  // the index is not handed out (the record stays written).
  link.peer(A).answer = [](const SentMsg &, int *type, std::string *data) {
    *type = MSGT_HANDLER_ERROR;
    *data = bytesOf(E_INVAL);
  };
  const std::vector<unsigned char> c = classicAcl(56, 5000);
  uint32_t third = 7;
  EXPECT_EQ(file.storeAcl(56, asAcl(c), &third), E_INVAL);
  EXPECT_EQ(third, 0u);
  d.sg->fsP->aclDataFileP = nullptr;
}

// The manager's news applied here: a store into a cached block writes
// the record into the cache without marking it dirty, and the tables
// follow; a delete frees it again, block 0's resetting the counts.  What
// does not parse, or comes from a node that is not the manager, is
// answered with an error and changes nothing.
TEST_F(AclFile, TheManagersNewsChangesTheCachedBlockInPlace)
{
  AclDataFile file(d.sg);
  uint32_t first = 0;
  ASSERT_NO_FATAL_FAILURE(openWithFirstRecord(d.sg, &file, &first));
  const int32_t used = file.usageCount();
  setManager(A);
  // What node A's store wrote: the record after the first.
  const std::vector<unsigned char> b = storedForm(classicAcl(48, 7000));
  const uint32_t need = aclRecordLengthFor(48);
  const uint32_t second = first + aclRecordLengthFor(40) / aclUnit;
  const uint32_t freeLen = aclUsableBytes(static_cast<uint32_t>(blockBytes)) - aclAreaStart(0) - aclRecordLengthFor(40);
  const AclStoreInfo info{second, freeLen, static_cast<int32_t>(freeLen - need), 0};
  const std::string storeMsg = bytesOf(d.sg->sgUid) + bytesOf(info) + bytesOf(b);

  struct Refusal
  {
    const char *what;
    NodeAddr from;
    int type;
    std::string data;
    Errno want;
  } refusals[] = {
    {"no file system id", A, aclMsgStore, "1234", E_INVAL},
    {"an image shorter than a header", A, aclMsgStore, storeMsg.substr(0, aclMsgIdLen + sizeof info + 8), E_INVAL},
    {"a count that does not fit", A, aclMsgReferenced,
     bytesOf(d.sg->sgUid) + bytesOf(uint32_t(3)) + bytesOf(second), E_INVAL},
    {"pairs that do not fill the rest", A, aclMsgDelete, bytesOf(d.sg->sgUid) + std::string(24 + 5, '\0'),
     E_INVAL},
    {"a mark with a payload", A, aclMsgAllUnref, bytesOf(d.sg->sgUid) + "x", E_INVAL},
    {"an unknown forward", A, aclMsgBcast, bytesOf(uint32_t(7)) + bytesOf(d.sg->sgUid), E_INVAL},
    {"a node that is not the manager", B, aclMsgStore, storeMsg, E_NOT_MANAGER},
  };
  for (const Refusal &r : refusals)
  {
    SCOPED_TRACE(r.what);
    const SentMsg reply = deliver(r.from, r.type, r.data);
    EXPECT_EQ(reply.hdr.msg_type, MSGT_HANDLER_ERROR);
    Errno code = -1;
    if (reply.data.size() == 4)
      memcpy(&code, reply.data.data(), 4);
    EXPECT_EQ(code, r.want);
    EXPECT_EQ(file.usageCount(), used);
  }
  std::vector<unsigned char> got;
  EXPECT_EQ(readBack(&file, second, &got), E_VALIDATE);

  // Block 0 is cached here (the first store read it): the record lands
  // in the cache, not marked dirty.
  EXPECT_TRUE(applied(aclMsgStore, storeMsg));
  ASSERT_EQ(readBack(&file, second, &got), E_OK);
  EXPECT_EQ(got, b);
  EXPECT_EQ(file.usageCount(), used + static_cast<int32_t>(need / aclUnit));
  {
    AclAccess held;
    ASSERT_EQ(file.retrieveAcl(second, &held), E_OK);
    EXPECT_EQ(static_cast<BufferDesc *>(held.bufDescP)->dataDirty, 0u) << "the writer wrote it";
    file.releaseAcl(&held);
  }
  // The same news again (as on the writer itself) changes nothing.
  EXPECT_TRUE(applied(aclMsgStore, storeMsg));
  EXPECT_EQ(file.usageCount(), used + static_cast<int32_t>(need / aclUnit));
  // The hash table knows the record: a store of the image finds it.
  setManager(self);
  uint32_t found = 0;
  ASSERT_EQ(file.storeAcl(48, asAcl(classicAcl(48, 7000)), &found), E_OK);
  EXPECT_EQ(found, second);
  setManager(A);

  // The collector's mark, then its sweep of block 0 freeing the second
  // record: the counts become the sweep's total.
  EXPECT_TRUE(applied(aclMsgAllUnref, bytesOf(d.sg->sgUid)));
  {
    AclAccess held;
    ASSERT_EQ(file.retrieveAcl(first, &held), E_OK);
    EXPECT_TRUE(held.unreferenced);
    file.releaseAcl(&held);
  }
  uint32_t refs[1] = {first};
  EXPECT_TRUE(applied(aclMsgReferenced, bytesOf(d.sg->sgUid) + bytesOf(uint32_t(1)) + bytesOf(refs[0])));
  const int32_t kept = static_cast<int32_t>(aclRecordLengthFor(40) / aclUnit);
  const AclDeleteInfo del{0, need / aclUnit, -1, kept, 0};
  const AclRefHash pair{second, hashAcl(48, reinterpret_cast<const char *>(b.data()))};
  EXPECT_TRUE(applied(aclMsgDelete, bytesOf(d.sg->sgUid) + bytesOf(del) + bytesOf(pair)));
  EXPECT_EQ(readBack(&file, second, &got), E_VALIDATE) << "freed in the cache";
  ASSERT_EQ(readBack(&file, first, &got), E_OK) << "its mark cleared, kept";
  EXPECT_EQ(file.usageCount(), kept);
  EXPECT_EQ(file.collectedCount(), kept);
  EXPECT_FALSE(d.sg->isPanicked());
  d.sg->fsP->aclDataFileP = nullptr;
}

// A store that finds its image in a record the collector marked (a
// collection between its mark and its sweep) clears the mark, so that
// the sweep keeps it, and tells every node which mark it cleared.
TEST_F(AclFile, AStoreOfAMarkedRecordClearsTheMarkEverywhere)
{
  AclDataFile file(d.sg);
  uint32_t first = 0;
  ASSERT_NO_FATAL_FAILURE(openWithFirstRecord(d.sg, &file, &first));
  setManager(A);
  ASSERT_TRUE(applied(aclMsgAllUnref, bytesOf(d.sg->sgUid)));
  auto marked = [&] {
    AclAccess held;
    EXPECT_EQ(file.retrieveAcl(first, &held), E_OK);
    const bool unref = held.unreferenced;
    file.releaseAcl(&held);
    return unref;
  };
  ASSERT_TRUE(marked());
  setManager(self);
  uint32_t again = 0;
  ASSERT_EQ(file.storeAcl(40, asAcl(classicAcl(40)), &again), E_OK);
  EXPECT_EQ(again, first);
  EXPECT_FALSE(marked()) << "the sweep keeps it";
  std::vector<std::string> toA = link.dataSentTo(A, AclMsgService, aclMsgReferenced);
  ASSERT_EQ(toA.size(), 1u);
  EXPECT_EQ(toA[0], bytesOf(d.sg->sgUid) + bytesOf(uint32_t(1)) + bytesOf(first));
  // Found unmarked, the next store tells nothing.
  ASSERT_EQ(file.storeAcl(40, asAcl(classicAcl(40)), &again), E_OK);
  EXPECT_EQ(link.dataSentTo(A, AclMsgService, aclMsgReferenced).size(), 1u);
  d.sg->fsP->aclDataFileP = nullptr;
}

TEST_F(AclFile, BlockZeroDecidesWhatAMountAccepts)
{
  struct Case
  {
    const char *what;
    std::function<void(char *)> change;
    Errno open;
  } cases[] = {
    {"a wrong magic", [](char *p) { reinterpret_cast<AclFileHeader *>(p)->magic.set(0x0AC1DAF2); }, E_VALIDATE},
    {"a wrong version", [](char *p) { reinterpret_cast<AclFileHeader *>(p)->version.set(2); }, E_ACL_FILE_VERSION},
    {"a formatted header", [](char *) {}, E_OK},
  };
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(rewriteBlock0([&](char *p) {
      aclFormatBlock0(p, static_cast<uint32_t>(blockBytes));
      c.change(p);
    }));
    AclDataFile file(d.sg);
    EXPECT_EQ(file.initAclFile(), c.open);
  }
  // The zeroed block older formats wrote: an empty file, formatted by
  // the first store.
  ASSERT_NO_FATAL_FAILURE(rewriteBlock0([&](char *p) { memset(p, 0, static_cast<size_t>(blockBytes)); }));
  AclDataFile file(d.sg);
  ASSERT_EQ(file.initAclFile(), E_OK);
  std::vector<unsigned char> got;
  EXPECT_EQ(readBack(&file, 2, &got), E_VALIDATE);
  const std::vector<unsigned char> a = classicAcl(40);
  uint32_t index = 0;
  ASSERT_EQ(file.storeAcl(40, asAcl(a), &index), E_OK);
  EXPECT_EQ(index, 2u);
  ASSERT_EQ(readBack(&file, index, &got), E_OK);
  EXPECT_EQ(got, storedForm(a));
  AclDataFile remounted(d.sg);
  EXPECT_EQ(remounted.initAclFile(), E_OK) << "block 0 now has its header";
}

}  // namespace
