#include "qx/cfgmgr/PaxosDiskFile.h"

#include <stdio.h>
#include <string.h>

#include "qx/cfgmgr/GroupLeader.h"
#include "qx/cfgmgr/PaxosBallotFile.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tasking/ConfigSettings.h"

namespace {

// The owner's file and its image; the mutex is set up by pxFileInit,
// before any message of types 3 and 4 is served.
StaticThMutex fileMutex;
bool fileMutexReady = false;
char filePath[256];
uint8_t fileImage[PAXOS_DATA_SIZE];
bool fileImageValid = false;

class FileLock
{
 public:
  FileLock() { fileMutex.acquire(); }
  ~FileLock() { fileMutex.release(); }
};

HiResTime sendTimeout() { return HiResTime(static_cast<uint32_t>(cfgSendTimeout), 0); }

}  // namespace

PaxosDiskFile::PaxosDiskFile(ClusterConfiguration *ccP, int32_t owner, int32_t myNode)
  : PaxosDisk(kindFile, myNode), ccP(ccP), owner(owner)
{
  snprintf(name, sizeof name, "Node%d", owner);
}

Errno PaxosDiskFile::pxOpen(bool, char fenceName[PAXOS_FENCE_NAME_LEN])
{
  fenceName[0] = '\0';
  return E_OK;
}

void PaxosDiskFile::setActive(const int32_t *nodes, int count)
{
  active = false;
  for (int i = 0; i < count; i++)
    if (nodes[i] == owner)
      active = true;
}

Errno PaxosDiskFile::pxGetDestAddr(NodeAddr *addrP)
{
  Errno err = ccP->getNodeAddr(owner, addrP, false);
  if (err != E_OK)
    return err;
  bool usable = ccP->IamGroupLeader ? ccP->getNodeStatus(*addrP) == NodeInfo::nodeUp : active;
  return usable ? E_OK : E_POLL_ERROR;
}

Errno PaxosDiskFile::pxReadAllSectors(uint8_t *buf, Errno *)
{
  if (owner == myNode)
  {
    Errno err = pxFileReadAllSectors(ccP, buf);
    return err != E_OK ? err : pxFindMySector(buf);
  }
  NodeAddr dest;
  Errno err = pxGetDestAddr(&dest);
  if (err != E_OK)
    return err;
  QxcReply reply;
  reply.clear();
  HiResTime timeout = sendTimeout();
  qxcSendVa(ccP, QXC_SVC(GL_SERVICE, 1), GL_PAXOS_READ, 1, &dest, &reply, &timeout, QXC_PL_END);
  err = reply.status == QxcReply::success ? E_OK : reply.err != E_OK ? reply.err : E_IO;
  // An area of another size is the owner's fault, not this node's: the
  // disk fails for this pass.
  if (err == E_OK && reply.reply_len != PAXOS_DATA_SIZE)
    err = E_INVAL;
  if (err == E_OK)
    memcpy(buf, reply.reply_data, PAXOS_DATA_SIZE);
  qxcFreeReplyData(1, &reply);
  return err != E_OK ? err : pxFindMySector(buf);
}

Errno PaxosDiskFile::pxWriteMySector(uint8_t *buf, Errno *)
{
  pxMarshalMySector(buf);
  if (owner == myNode)
    return pxFileWriteSector(ccP, myNode, buf);
  NodeAddr dest;
  Errno err = pxGetDestAddr(&dest);
  if (err != E_OK)
    return err;
  int32_t writer = myNode;
  QxcReply reply;
  reply.clear();
  HiResTime timeout = sendTimeout();
  qxcSendVa(ccP, QXC_SVC(GL_SERVICE, 1), GL_PAXOS_WRITE, 1, &dest, &reply, &timeout,
            static_cast<int>(sizeof writer), &writer, PAXOS_SECTOR_SIZE, buf, QXC_PL_END);
  err = reply.status == QxcReply::success ? E_OK : reply.err != E_OK ? reply.err : E_IO;
  qxcFreeReplyData(1, &reply);
  return err;
}

Errno PaxosDiskFile::pxFileInit(const char *dir)
{
  if (!fileMutexReady)
    fileMutex.init(PxFileIOMutexName);
  fileMutexReady = true;
  int n = snprintf(filePath, sizeof filePath, "%s/%s", dir != nullptr ? dir : "/var/brix/gen", "BallotFile");
  if (n < 0 || static_cast<size_t>(n) >= sizeof filePath)
    return E_INVAL;
  FileLock lock;
  fileImageValid = false;
  return E_OK;
}

void PaxosDiskFile::pxFileQuorumChange()
{
  // Before the start nothing is cached.
  if (!fileMutexReady)
    return;
  FileLock lock;
  fileImageValid = false;
}

Errno PaxosDiskFile::readOrCreateLocked(ClusterConfiguration *ccP)
{
  if (fileImageValid)
    return E_OK;
  int32_t quorum[PAXOS_VOTERS];
  int n = ccP->getDiskQuorumNodes(quorum);
  if (n < 0)
    return E_INVAL;
  Errno err = pxFileReadOrCreate(filePath, quorum, n, fileImage);
  fileImageValid = err == E_OK;
  return err;
}

Errno PaxosDiskFile::pxFileReadAllSectors(ClusterConfiguration *ccP, uint8_t *destP)
{
  FileLock lock;
  Errno err = readOrCreateLocked(ccP);
  if (err == E_OK)
    memcpy(destP, fileImage, PAXOS_DATA_SIZE);
  return err;
}

Errno PaxosDiskFile::pxFileWriteSector(ClusterConfiguration *ccP, int32_t voter, const uint8_t *sector)
{
  FileLock lock;
  Errno err = readOrCreateLocked(ccP);
  if (err != E_OK)
    return err;
  err = ::pxFileWriteSector(filePath, fileImage, voter, sector);
  // A failed write leaves the image unlike the file.
  if (err != E_OK && err != E_CONFIG_INVALID)
    fileImageValid = false;
  return err;
}

Errno PaxosDiskFile::checkSender(RpcContext *rctxP, int32_t *numberP)
{
  ClusterConfiguration *ccP = rctxP->ccP;
  if (ccP == nullptr || !fileMutexReady)
    return E_NOTREADY;
  NodeAddr sender = rctxP->msgP->sender;
  if (!ccP->isQuorumNode(sender) || ccP->getNodeStatus(sender) == NodeInfo::nodeFailed)
    return E_CONFIG_INVALID;
  return ccP->getNodeNo(sender, numberP, false) == E_OK ? E_OK : E_CONFIG_INVALID;
}

Errno PaxosDiskFile::pxReadHandler(RpcContext *rctxP, char *)
{
  int32_t sender = -1;
  if (rctxP->msgP->msg_len != 0)
    return E_BADMSG;
  Errno err = checkSender(rctxP, &sender);
  if (err != E_OK)
    return err;
  uint8_t image[PAXOS_DATA_SIZE];
  err = pxFileReadAllSectors(rctxP->ccP, image);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, PAXOS_DATA_SIZE, image, QXC_PL_END);
  return E_OK;
}

Errno PaxosDiskFile::pxWriteHandler(RpcContext *rctxP, char *dataP)
{
  if (dataP == nullptr || rctxP->msgP->msg_len != GL_PAXOS_WRITE_LEN)
    return E_BADMSG;
  int32_t sender = -1;
  Errno err = checkSender(rctxP, &sender);
  if (err != E_OK)
    return err;
  // The writer's number comes in the sender's byte order; the sector is
  // big-endian already.
  uint32_t raw;
  memcpy(&raw, dataP, sizeof raw);
  bool swap = rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder;
  int32_t writer = static_cast<int32_t>(swap ? ByteSwap32(raw) : raw);
  // A voter writes only its own sector.
  if (writer != sender)
    return E_INVAL;
  const uint8_t *sector = reinterpret_cast<const uint8_t *>(dataP) + 4;
  PaxosSector s;
  if (decodePaxosSector(sector, &s) != E_OK || s.nn != writer)
    return E_INVAL;
  err = pxFileWriteSector(rctxP->ccP, writer, sector);
  if (err == E_CONFIG_INVALID)
  {
    rctxP->ccP->refresh_clustfile(true);
    PaxosDiskFile::pxFileQuorumChange();
    err = pxFileWriteSector(rctxP->ccP, writer, sector);
  }
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}
