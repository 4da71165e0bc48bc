// The ACL data file of a small file system formatted on two file-backed
// disks: what a mount accepts in block 0 (a zeroed block from older
// formats, a wrong magic or version), the stores (an equal image found
// again, the largest image, a new block once the last is full, nothing
// new while another node mounts) and what reads give back.
#include "qx/fs/acl/AclDataFile.h"

#include <functional>

#include "qx/fs/AclImageCodec.h"
#include "qx/fs/acl-vfs/tests/aclBuilder.h"
#include "qx/fs/acl/AclBlock.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/tests/namespaceFixture.h"

namespace {

class AclFile : public NamespaceOps
{
 public:
  void SetUp() override
  {
    NamespaceOps::SetUp();
    // This node alone mounts the file system.
    mountDestsTestList.count = 1;
  }
  void TearDown() override
  {
    mountDestsTestList.count = -1;
    NamespaceOps::TearDown();
  }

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

TEST_F(AclFile, WhileAnotherNodeMountsNothingNewIsStored)
{
  AclDataFile file(d.sg);
  ASSERT_EQ(file.initAclFile(), E_OK);
  const std::vector<unsigned char> a = classicAcl(40);
  uint32_t index = 0;
  ASSERT_EQ(file.storeAcl(40, asAcl(a), &index), E_OK);
  mountDestsTestList.count = 2;
  uint32_t again = 0;
  EXPECT_EQ(file.storeAcl(40, asAcl(a), &again), E_OK) << "an equal image is found";
  EXPECT_EQ(again, index);
  const std::vector<unsigned char> b = classicAcl(48);
  uint32_t other = 7;
  EXPECT_EQ(file.storeAcl(48, asAcl(b), &other), E_ACL_NOT_SUPPORTED);
  EXPECT_EQ(other, 0u);
  mountDestsTestList.count = 0;
  EXPECT_EQ(file.storeAcl(48, asAcl(b), &other), E_OK) << "a management open lists no node";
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
