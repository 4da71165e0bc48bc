// The metanode service's records as a peer of the other byte order or of
// another cluster sends them, and the refusal of short records and of
// agent lists longer than the message.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/MNodeMsgs.h"

namespace mnodeRecordsTest {

const NodeChar sameOrder = {902, 32, 0, 1, -1};
const NodeChar otherOrder = {902, 32, 1, 1, -1};

template <typename T>
std::string bytes(const T &v)
{
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

FileKey sampleKey()
{
  FileKey k;
  k.sgUid[0] = 0x01020304;
  k.sgUid[1] = 0x05060708;
  k.inodeNum = 0x1122334455667788ULL;
  k.snapId = 0x0A0B0C0D;
  k.filesetId = 0x10203040;
  return k;
}

TEST(MetanodeServiceRecords, AKeyFromTheOtherByteOrderKeepsItsFileSystemIdAsBytes)
{
  FileKey k = sampleKey();
  std::string before = bytes(k);
  cnvFileKey(&k);
  std::string after = bytes(k);
  EXPECT_EQ(after.substr(0, 8), before.substr(0, 8)) << "the file system id is opaque";
  EXPECT_EQ(k.inodeNum, 0x8877665544332211ULL);
  EXPECT_EQ(static_cast<uint32_t>(k.snapId), 0x0D0C0B0Au);
  EXPECT_EQ(static_cast<uint32_t>(k.filesetId), 0x40302010u);

  // Through the request's view: converted only for a peer of the other order.
  std::string msg = before;
  rpc_mnMsgGetInode same(msg.data(), static_cast<uint32_t>(msg.size()));
  ASSERT_EQ(same.cnvmsg(&sameOrder), E_OK);
  EXPECT_EQ(same.key().inodeNum, 0x1122334455667788ULL);
  rpc_mnMsgGetInode other(msg.data(), static_cast<uint32_t>(msg.size()));
  ASSERT_EQ(other.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(other.key().inodeNum, 0x8877665544332211ULL);
  FileKey back = other.key();
  ObjKey ok;
  EXPECT_FALSE(back.toObjKey(&ok)) << "an inode number beyond 32 bits names no file";
  back.inodeNum = 7;
  ASSERT_TRUE(back.toObjKey(&ok));
  EXPECT_EQ(ok.w[2], 7u);
}

// A get reply of the metanode: the fixed part, n agents, the image.
std::string getReply(const AuxGetInodeData &aux, const std::vector<uint32_t> &agents, char imageFill = 'I')
{
  std::string r = bytes(aux);
  for (uint32_t a : agents)
    r += bytes(a);
  r += std::string(sizeof(Inode96), imageFill);
  return r;
}

TEST(MetanodeServiceRecords, TheGetReplyFromTheOtherByteOrderAndAnotherCluster)
{
  AuxGetInodeData aux = {};
  aux.synchedFSize = 0x0000000000001000LL;
  aux.flushVersion = 9;
  aux.synchedModifiedSnapId = 3;
  aux.assignedInodeFlags = 0x21;
  aux.dataShipMode = 0;
  aux.mnDataShipID = DiskUID{{0xAABBCCDD, 0x11223344}};
  aux.mnDSNumServers = 2;
  AuxGetInodeData swapped = aux;
  cnvAuxGetInodeData(&swapped);
  // As a peer of the other order wrote it.
  std::string r = getReply(swapped, {ByteSwap32(0x00000005u), ByteSwap32(0xFF800001u)});
  NodeChar otherCluster = otherOrder;
  otherCluster.clusterIdx = 2;
  rpc_mnReplyGetInode v(r.data(), static_cast<uint32_t>(r.size()));
  ASSERT_EQ(v.cnvmsg(&otherCluster), E_OK);
  AuxGetInodeData got = v.auxData();
  EXPECT_EQ(got.synchedFSize, aux.synchedFSize);
  EXPECT_EQ(got.flushVersion, 9u);
  EXPECT_EQ(got.synchedModifiedSnapId, 3u);
  EXPECT_EQ(got.assignedInodeFlags, 0x21u);
  EXPECT_EQ(got.mnDSNumServers, 2);
  EXPECT_EQ(memcmp(&got.mnDataShipID, &aux.mnDataShipID, sizeof aux.mnDataShipID), 0) << "opaque";
  EXPECT_EQ(v.dsAgent(0).value(), 0x02000005u) << "the agent takes the cluster index in its top byte";
  EXPECT_EQ(v.dsAgent(1).value(), 0xFF800001u) << "a reserved address stays";
  EXPECT_EQ(std::string(v.imageP(), sizeof(Inode96)), std::string(sizeof(Inode96), 'I'));
}

TEST(MetanodeServiceRecords, ShortRecordsAndOverlongListsAreRefused)
{
  AuxGetInodeData aux = {};
  aux.mnDSNumServers = 1;
  std::string fits = getReply(aux, {5});
  struct Case
  {
    const char *what;
    std::string data;
    const NodeChar *ncP;
  } cases[] = {
    {"a get reply of 199 bytes", getReply(AuxGetInodeData{}, {}).substr(0, 199), &sameOrder},
    {"one agent more than the message holds", fits.substr(0, fits.size() - 1), &sameOrder},
    {"a negative agent count", [] {
       AuxGetInodeData a = {};
       a.mnDSNumServers = -1;
       return getReply(a, {});
     }(), &sameOrder},
    {"a huge agent count from the other order", [] {
       AuxGetInodeData a = {};
       a.mnDSNumServers = static_cast<int32_t>(ByteSwap32(0x7FFFFFFF));
       return getReply(a, {});
     }(), &otherOrder},
  };
  for (Case &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string before = c.data;
    rpc_mnReplyGetInode v(c.data.data(), static_cast<uint32_t>(c.data.size()));
    EXPECT_EQ(v.cnvmsg(c.ncP), E_INVAL);
    EXPECT_EQ(c.data, before) << "a refused record is left as it came";
  }
  std::string ok = fits;
  rpc_mnReplyGetInode v(ok.data(), static_cast<uint32_t>(ok.size()));
  EXPECT_EQ(v.cnvmsg(&sameOrder), E_OK);

  std::string key = bytes(sampleKey());
  rpc_mnMsgGetInode shortGet(key.data(), 23);
  EXPECT_EQ(shortGet.cnvmsg(&otherOrder), E_INVAL);
  rpc_mnMsgGetInode noData(nullptr, 24);
  EXPECT_EQ(noData.cnvmsg(&sameOrder), E_INVAL);
  std::string put = key + std::string(sizeof(Inode96), 'P');
  rpc_mnMsgPutInode shortPut(put.data(), 175);
  EXPECT_EQ(shortPut.cnvmsg(&sameOrder), E_INVAL);
  rpc_mnMsgPutInode fullPut(put.data(), 176);
  ASSERT_EQ(fullPut.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(fullPut.key().inodeNum, 0x8877665544332211ULL);
  EXPECT_EQ(std::string(fullPut.imageP(), sizeof(Inode96)), std::string(sizeof(Inode96), 'P'))
    << "the image is big-endian already and never swapped";

  AuxPutInodeData pa = {-2, 5, 6};
  AuxPutInodeData ps = pa;
  cnvAuxPutInodeData(&ps);
  std::string pr = bytes(ps);
  rpc_mnReplyPutInode shortReply(pr.data(), 23);
  EXPECT_EQ(shortReply.cnvmsg(&otherOrder), E_INVAL);
  rpc_mnReplyPutInode reply(pr.data(), 24);
  ASSERT_EQ(reply.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(reply.auxData().synchedFSize, -2);
  EXPECT_EQ(reply.auxData().flushVersionBefore, 5u);
  EXPECT_EQ(reply.auxData().flushVersionAfter, 6u);
}

}  // namespace mnodeRecordsTest
