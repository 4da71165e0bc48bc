// What the allocation entry points of a stripe group ask of the file
// system's quota client: reserving, committing or cancelling, and returning
// inodes and subblocks on a user's, group's or fileset's account, and
// recording the same changes in the shadow tables of an online quota check.
// The client is reached through the stripe group's quota client pointer;
// no client exists while quotas are off, and the entry points then make no
// quota call at all.
#ifndef QX_FS_ALLOC_QUOTACLIENT_H
#define QX_FS_ALLOC_QUOTACLIENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/synch.h"

class OpenFile;
class StripeGroup;

// Account kinds.
enum QuotaAccount : int
{
  UserQuota = 0,
  GroupQuota = 1,
  FilesetQuota = 2,
};

// The inode does not count for quota: the caller treats the operation as
// done without charge.
const Errno E_QUOTA_NOT_COUNTED = 206;

class QuotaClient
{
 public:
  // "Online Client Quotacheck": guards onlineQuotacheckRunning and the
  // shadow tables.  Taken only around the shadow-table updates, after the
  // commits.
  ThMutex onlineCheckMutex{113};
  int32_t onlineQuotacheckRunning = 0;

  QuotaClient() = default;
  virtual ~QuotaClient() = default;
  QuotaClient(const QuotaClient &) = delete;
  QuotaClient &operator=(const QuotaClient &) = delete;

  // Reserves nBlocks subblocks and nInodes inodes: 0, 206 (not counted),
  // 88 (over quota) or the share request's error.
  [[nodiscard]] virtual Errno GetLocalQuota(uint32_t id, int type, int64_t nBlocks, int32_t nInodes,
                                            int32_t inodeNum, int32_t snapId) = 0;
  // Ends a reservation: commit 1 turns it into usage, 0 cancels it.
  [[nodiscard]] virtual Errno FixLocalQuota(uint32_t id, int type, int64_t nBlocks, int32_t nInodes,
                                            uint32_t commit) = 0;
  // Returns freed subblocks and inodes: 0, 206 (not counted) or an error.
  [[nodiscard]] virtual Errno FreeLocalQuota(uint32_t id, int type, int64_t nBlocks, int32_t nInodes,
                                             int32_t inodeNum, int32_t snapId) = 0;
  // While a check runs (onlineCheckMutex held): an inode's change of
  // nBlocks and nInodes for the three ids, at its place in the inode
  // allocation map.
  virtual void FixShadowTable(uint32_t uid, uint32_t gid, uint32_t filesetId, int64_t nBlocks, int32_t nInodes,
                              int32_t region, int32_t segment, int32_t bit) = 0;
  // While a check runs (onlineCheckMutex held): a change of a file's block
  // count (`OpenFile::FixShadowTableBlockCount`).
  virtual void FixShadowTableBlockCount(OpenFile *ofP, int64_t nBlocks) = 0;
  // Whether the client has nothing for the manager (a sync leaves a clean
  // client alone), and the sync's batch of usage changes.  A client that
  // counts nothing is always clean.
  virtual bool isClean() const { return true; }
  [[nodiscard]] virtual Errno SyncQuotaClt() { return E_OK; }
  // The switches of an account kind as this client holds them: false when
  // the kind is not counted here; else whether its limits are enforced and
  // whether it has default quotas.
  virtual bool kindSwitches(int kind, bool *enforcedP, bool *defaultsP) const
  {
    (void)kind;
    *enforcedP = *defaultsP = false;
    return false;
  }
};

// The quota layer's start of a file system's client at its open
// (`StripeGroup::startQuotaClient`: 0, 56 when one exists, or why it could
// not start) and its end at the close (`QuotaClient::endQuotaClient`, the
// client then gone).  The quota layer puts its own in at daemon start; in
// a program without it both are null and a file system with quotas does
// not open ("not supported").
struct QuotaClientCalls
{
  Errno (*start)(StripeGroup *sgP);
  Errno (*end)(StripeGroup *sgP);
};
extern QuotaClientCalls quotaClientCalls;

#endif
