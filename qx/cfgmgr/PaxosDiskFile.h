// The file-backed quorum disk: the ballot file of one quorum node (its
// owner), "/var/brix/gen/BallotFile", which the owner reads and writes
// itself and the other quorum nodes through service 18 (type 3 reads the
// whole area, type 4 writes the sender's own sector).
//
// The owner's file and its cached image are statics, serialised by
// "PXFileIOMutex"; the election, the challenge thread and the message
// workers serving types 3 and 4 all come through it.
#ifndef QX_CFGMGR_PAXOSDISKFILE_H
#define QX_CFGMGR_PAXOSDISKFILE_H

#include <stdint.h>

#include "qx/cfgmgr/PaxosDisk.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/synch.h"

class ClusterConfiguration;

const MutexName PxFileIOMutexName = 23;  // "PXFileIOMutex"
const int GL_PAXOS_READ = 3;   // no payload; the reply: the 4096-byte area
const int GL_PAXOS_WRITE = 4;  // the writer's node number, its 512-byte sector
const int GL_PAXOS_WRITE_LEN = 4 + PAXOS_SECTOR_SIZE;

class PaxosDiskFile : public PaxosDisk
{
 public:
  PaxosDiskFile(ClusterConfiguration *ccP, int32_t owner, int32_t myNode);

  const char *getName() const override { return name; }
  [[nodiscard]] Errno pxOpen(bool fencingAllowed, char fenceName[PAXOS_FENCE_NAME_LEN]) override;
  void pxClose() override {}
  void setActive(const int32_t *nodes, int count) override;
  [[nodiscard]] Errno pxReadAllSectors(uint8_t *buf, Errno *rememberP) override;
  [[nodiscard]] Errno pxWriteMySector(uint8_t *buf, Errno *rememberP) override;

  // The owner's address when it can be asked: as group leader, when the
  // owner is up; otherwise, when it answered the probe.  E_POLL_ERROR
  // (233) when not.
  [[nodiscard]] Errno pxGetDestAddr(NodeAddr *addrP);

  // At daemon start, after node messaging: the path and the mutex; the
  // image is invalid.  `dir` null: /var/brix/gen.
  [[nodiscard]] static Errno pxFileInit(const char *dir = nullptr);
  // The node list changed: the next access reconciles the file.
  static void pxFileQuorumChange();
  // The owner's side, each under the mutex, reconciling the file first
  // when the image is invalid.
  [[nodiscard]] static Errno pxFileReadAllSectors(ClusterConfiguration *ccP, uint8_t *destP);
  [[nodiscard]] static Errno pxFileWriteSector(ClusterConfiguration *ccP, int32_t voter, const uint8_t *sector);
  // Service 18 types 3 and 4 (GroupLeader's handler passes them on).
  [[nodiscard]] static Errno pxReadHandler(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno pxWriteHandler(RpcContext *rctxP, char *dataP);

  ClusterConfiguration *const ccP;
  const int32_t owner;
  bool active = true;
  char name[24];

 private:
  [[nodiscard]] static Errno readOrCreateLocked(ClusterConfiguration *ccP);
  // The sender of a type 3 or 4, when it may use this node's file: a
  // quorum node of the list, not failed.  *numberP: its node number.
  [[nodiscard]] static Errno checkSender(RpcContext *rctxP, int32_t *numberP);
};

#endif
