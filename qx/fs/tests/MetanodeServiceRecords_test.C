// The metanode service's records as a peer of the other byte order or of
// another cluster sends them, and the refusal of short records and of
// agent lists longer than the message.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/classes/basic/BigEndian.h"
#include "qx/fs/MNodeBlockMsgs.h"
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


// The records of a non-metanode's reads and writes from a peer of the
// other byte order: numbers swapped, addresses and the pad as they came;
// a batch whose count passes its data refused before anything moves.
TEST(MetanodeServiceRecords, TheBlockAddressRecordsFromTheOtherByteOrder)
{
  // A batch of two changes.
  UpdateDBDA u = {};
  u.key = sampleKey();
  u.fileSize = 0x0102030405060708LL;
  u.lastBlockSubblocks = 0x01000000;
  u.pad = 0xAABBCCDD;
  u.rangeStart = 1;
  u.flags = 0x20000000;
  u.count = 0x02000000;  // 2 in the sender's order
  IndirectUpdate96 w = {};
  w.blockNum = 0x0500000000000000LL;
  w.addr.nValidDiskAddrs = 1;
  w.addr.da[0] = DiskAddr96(1, 77);
  w.nSubblocks = 32;
  const std::string wire = bytes(u) + bytes(w) + bytes(w);
  std::string msg = wire;
  rpc_mnMsgUpdateDataBlockDiskAddrs b(msg.data(), static_cast<uint32_t>(msg.size()));
  ASSERT_EQ(b.cnvmsg(&otherOrder), E_OK);
  const UpdateDBDA got = b.record();
  EXPECT_EQ(got.count, 2);
  EXPECT_EQ(got.fileSize, 0x0807060504030201LL);
  EXPECT_EQ(got.lastBlockSubblocks, 1);
  EXPECT_EQ(got.pad, 0xAABBCCDDu) << "the pad is not converted";
  EXPECT_EQ(got.rangeStart, 0x0100000000000000ULL);
  EXPECT_EQ(got.flags, 0x20);
  EXPECT_EQ(got.key.inodeNum, 0x8877665544332211ULL);
  IndirectUpdate96 g;
  memcpy(static_cast<void *>(&g), msg.data() + sizeof(UpdateDBDA) + sizeof g, sizeof g);
  EXPECT_EQ(g.blockNum, 5);
  EXPECT_EQ(g.addr.da[0], DiskAddr96(1, 77)) << "addresses travel as they are";
  EXPECT_EQ(g.nSubblocks, 32);

  // Three announced, two carried: refused, nothing converted.
  UpdateDBDA three = u;
  three.count = 0x03000000;
  std::string shortMsg = bytes(three) + bytes(w) + bytes(w);
  const std::string shortBefore = shortMsg;
  rpc_mnMsgUpdateDataBlockDiskAddrs bad(shortMsg.data(), static_cast<uint32_t>(shortMsg.size()));
  EXPECT_EQ(bad.cnvmsg(&otherOrder), E_INVAL);
  EXPECT_EQ(shortMsg, shortBefore);

  // The fetch request, its reply and the paired update.
  MnGetIndBlockMsg f = {sampleKey(), {0x0100000000000000LL, 0x02000000, 0x03000000}};
  std::string fm = bytes(f);
  rpc_mnMsgGetIndBlock fv(fm.data(), static_cast<uint32_t>(fm.size()));
  ASSERT_EQ(fv.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(fv.record().sub.indBlockIndex, 1);
  EXPECT_EQ(fv.record().sub.firstDataBlock, 2);
  EXPECT_EQ(fv.record().sub.lastDataBlock, 3);
  GetDBDA r = {};
  r.headerLen = 0x2C000000;     // 44
  r.diskAddrSize = 0x0C000000;  // 12
  r.nDiskAddrs = 0x02000000;    // 2
  std::string rm = bytes(r) + std::string(44 + 2 * 12, '\0');
  rpc_mnReplyGetIndBlock rv(rm.data(), static_cast<uint32_t>(rm.size()));
  ASSERT_EQ(rv.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(rv.record().nDiskAddrs, 2);
  std::string rshort = bytes(r) + std::string(44 + 12, '\0');
  rpc_mnReplyGetIndBlock rs(rshort.data(), static_cast<uint32_t>(rshort.size()));
  EXPECT_EQ(rs.cnvmsg(&otherOrder), E_INVAL) << "more addresses announced than came";
  DoubleUpdParms d = {};
  d.key = sampleKey();
  d.blockNumA = 0x0700000000000000LL;
  memset(d.newA, 0x5C, sizeof d.newA);
  std::string dm = bytes(d);
  rpc_mnMsgDoubleUpdateDiskAddr dv(dm.data(), static_cast<uint32_t>(dm.size()));
  ASSERT_EQ(dv.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(dv.record().blockNumA, 7);
  EXPECT_EQ(dv.record().newA[0], 0x5C);
  std::string dlong = bytes(d) + "x";
  rpc_mnMsgDoubleUpdateDiskAddr dl(dlong.data(), static_cast<uint32_t>(dlong.size()));
  EXPECT_EQ(dl.cnvmsg(&otherOrder), E_INVAL) << "a paired update is exactly 176 bytes";

  // The forced flags' Boolean, the old times reply and the sync reply of
  // 20 bytes.
  MnForceInodeFlagsMsg ff = {sampleKey(), 0x02000000, 0x01000000};
  std::string ffm = bytes(ff);
  rpc_mnMsgForceInodeFlags ffv(ffm.data(), static_cast<uint32_t>(ffm.size()));
  ASSERT_EQ(ffv.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(ffv.record().flags, 2);
  EXPECT_EQ(ffv.record().skipBeginRecord, 1u);
  const uint32_t oldTimes[2] = {0x01000000, 0x02000000};
  std::string om(reinterpret_cast<const char *>(oldTimes), sizeof oldTimes);
  rpc_mnReplyGetMtimeOld ov(om.data(), static_cast<uint32_t>(om.size()));
  ASSERT_EQ(ov.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(ov.record().mtimeSecs, 1u);
  EXPECT_EQ(ov.record().mtimeNsecs, 2u);
  MnFileSyncReply sr = {0x0900000000000000ULL, 0, 0x03000000};
  std::string srm = bytes(sr).substr(0, MN_FILE_SYNC_REPLY_LEN);
  rpc_mnReplyFileSync srv(srm.data(), static_cast<uint32_t>(srm.size()));
  ASSERT_EQ(srv.cnvmsg(&otherOrder), E_OK);
  EXPECT_EQ(srv.record().flushVersion, 9u);
  EXPECT_EQ(srv.record().syncedFileModifiedSnapId, 3u);
  std::string sr19 = srm.substr(0, 19);
  rpc_mnReplyFileSync srs(sr19.data(), 19);
  EXPECT_EQ(srs.cnvmsg(&otherOrder), E_INVAL);
}

}  // namespace mnodeRecordsTest
