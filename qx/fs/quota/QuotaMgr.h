// The quota manager of a file system: one object on the file system
// manager node while it holds the role, the single reader and writer of
// the quota files.  Each enabled type has its quota file open here and
// every entry of the file in its table; the entries changed since they
// were written are marked modified and written by the next sync.
//
// Layout of a quota file: record 0 holds the type's root record (id 0),
// records 1 to lastRecordPos one entry each without gaps, and the record
// after the last one an empty record that ends the valid part.  Records
// are one sector each (the file is opened with 128-byte sector-aligned
// records); the file grows by whole blocks of valid empty records.
//
// Lock order: an entry's mutex, the file position mutex, the mutex of an
// entry moved into a freed record, the table's mutex.  Daemon heap
// object; the module never reads it.
#ifndef QX_FS_QUOTA_QUOTAMGR_H
#define QX_FS_QUOTA_QUOTAMGR_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/quota/QuotaRecord.h"
#include "qx/tasking/synch.h"

class OpenInstance;
class QuotaEntry;
struct QuotaInfo;
struct QuotaShare;
struct QuRevokeRequest;
struct QCheckDiff;
struct sockaddr_in;
struct StartQuotaCltReply;
struct OnOffReply;
struct FlagsQuReport;
struct RepReply;
class QuotaHashTab;
class StripeGroup;
class TriggerPoint;

// The grace periods of a type without its own, in seconds (7 days).
const int32_t DefaultQuotaGracePeriod = 604800;
// Errors of the quota layer: the type is not enabled (or there is no
// quota manager or client), the type has no root entry for its default
// limits, a starting client asked a manager without "quota=", an id
// without an entry, over quota.
const Errno E_QUOTA_NOT_ENABLED = 237;
const Errno E_NO_ROOT_QUOTA_ENTRY = 241;
const Errno E_QUOTA_NO_OPTION = 245;
const Errno E_NOENT_QUOTA = 22;
const Errno E_QUOTA_EXCEEDED = 88;
// A quota type of a peer's record or a caller: user, group or fileset.
inline bool validQuotaType(int type)
{
  return type >= 0 && type < MAXQUOTAS;
}
// Room of a multicast of the manager to the mounting nodes.
const int MaxQuotaDests = 4096;
// The record of an entry not yet in its file, and the root's.
const int64_t NoQuotaPosition = -1;
const int64_t RootQuotaPosition = 0;

class QuotaMgr
{
 public:
  // *errP 12 when a table cannot be allocated (the caller then deletes
  // the object).
  QuotaMgr(StripeGroup *sgArgP, Errno *errP);
  // The manager must be clean unless the file system panicked.
  ~QuotaMgr();
  QuotaMgr(const QuotaMgr &) = delete;
  QuotaMgr &operator=(const QuotaMgr &) = delete;

  // ---- Start (QuotaStart.C)
  // Every enabled type loaded; the first failure panics the file system
  // and is returned.
  [[nodiscard]] Errno startQuotaServer(const unsigned enabled[MAXQUOTAS]);
  // The type's quota file opened, or created in the root directory, and
  // its records loaded; repairs (a missing root, an id twice, a new file)
  // are written at once.
  [[nodiscard]] Errno startQuotas(int type);

  // ---- The files (QuotaFile.C)
  [[nodiscard]] Errno openQuotaFile(int type);
  [[nodiscard]] Errno closeQuotaFile(int type);
  [[nodiscard]] Errno FlushQuotaFile(int type);
  // Record recordNo of the type's file in host order into *recP; with
  // validate a record that fails its check prints #120 and gives 214.
  // 22 for a record past the end of the file.
  [[nodiscard]] Errno readQuotaFile(int type, int64_t recordNo, DiskQuotaInfo *recP, bool validate);
  // The entry written to its record, a new entry given the next record
  // first (and the file a new block of empty records when that record
  // needs one); flush forces the record's block.  The caller holds the
  // entry's mutex.  666 when the file system panicked, or after a failed
  // write, which panics it.
  [[nodiscard]] Errno WriteEntry(int type, QuotaEntry *entryP, bool flush);
  // The entry off its file and its table, the last record moved into its
  // place.  The caller holds the entry's mutex and a hold on it.
  [[nodiscard]] Errno freeFilePosition(int type, QuotaEntry *entryP);
  bool isQuotaFile(int inode, int snapId) const;
  bool isQuotaFile(int inode, int snapId, int type) const;
  void acquirePosMutex() { posMutex.acquire(); }
  void releasePosMutex() { posMutex.release(); }

  // ---- Syncs and the end (QuotaSync.C)
  // What changed written; with final the tables emptied as well.
  [[nodiscard]] Errno SyncQuotaMgr(bool final);
  // The final sync unless the file system panicked.
  [[nodiscard]] Errno EndQuotaMgr();
  // Every open instance of the quota files closed.
  void DeleteOpenInstances();

  // ---- Shares, usage and revokes (QuotaMgrShare.C).  Amounts in
  // subblocks and inodes; `node` is the client that sent the record.
  // A share request (prefetch 0) or prefetch (1): the reply's shares and
  // *grantedP (1 granted, 0 refused); 22 for a type out of range, 237
  // for a type not installed, 12, 241 (no root entry for the defaults),
  // 666, or a revoke's error.
  [[nodiscard]] Errno ComputeShare(const QuotaShare *requestP, QuotaShare *replyP, unsigned *grantedP, NodeAddr node,
                                   unsigned prefetch);
  // The type's default limits into a new entry: 241 without a root.
  [[nodiscard]] Errno SetDefaultLimits(QuotaEntry *entryP, int type);
  // A client's usage change (and its shadow record, or null).
  [[nodiscard]] Errno UpdateUsage(const QuotaShare *updateP, const QuotaShare *shadowP, NodeAddr node);
  // A client's batch: count records, each followed by its shadow record
  // when withShadow (the count counts both).
  [[nodiscard]] Errno SyncQuotaClt(const QuotaShare *updatesP, int count, unsigned withShadow, NodeAddr node);
  // Share given back: 22 for an id without an entry; the write's result.
  [[nodiscard]] Errno Relinquish(const QuotaShare *shareP, NodeAddr node, unsigned mutexHeld);
  // A client's final report of one id: the usage, then the share back.
  [[nodiscard]] Errno FreeClientNodeEntry(const QuotaShare *updateP, const QuotaShare *shadowP, NodeAddr node);
  void mergeUpdate(QuotaEntry *entryP, const QuotaShare *updateP, NodeAddr node);
  // Calls share of the entry back from every mounting node, the entry's
  // mutex given up while the message is out.  Entry mutex held.
  [[nodiscard]] Errno RevokeFromClients(int type, QuotaEntry *entryP, float fraction, unsigned forced);
  // Every mounting node's pending usage of the entry's id merged into it.
  // Entry mutex held.
  [[nodiscard]] Errno ForceUsageUpdate(int type, QuotaEntry *entryP);
  [[nodiscard]] Errno ReplyForQueryMgr(StartQuotaCltReply *replyP);
  void EnterCSandComCritSec();
  void ExitCSandComCritSec();
  void acquireComputeShareMutex() { computeShareMutex.acquire(); }
  void releaseComputeShareMutex() { computeShareMutex.release(); }
  // Compute-share mutex held: the wait for the exclusive section to open
  // or close, and its wake-up.
  void waitComputeShareCond();
  void bcastComputeShareCond();
  void acquireOnlineQuotacheckMgrMutex() { onlineCheckMutex.acquire(); }
  void releaseOnlineQuotacheckMgrMutex() { onlineCheckMutex.release(); }
  void handleNodeFailurePhase1();

  // ---- The switches (QuotaSwitch.C).  237 for a type not installed;
  // 666 when the root record could not be written (no node is told);
  // else the root's write or the error of a node other than 237.
  [[nodiscard]] Errno QuotaOn(int type);
  [[nodiscard]] Errno QuotaOff(int type);
  // With on and applyToExisting, every id that never had limits of its
  // own takes the root's and becomes a default entry.
  [[nodiscard]] Errno DefQuotaOnOff(int type, unsigned on, unsigned applyToExisting);

  // ---- Limits, defaults and reads for the commands (QuotaMgrLimits.C).
  // Block values out in KB, block limits in as bytes.
  [[nodiscard]] Errno GetQuotas(unsigned userFlag, unsigned userId, unsigned groupFlag, unsigned groupId,
                                unsigned filesetFlag, unsigned filesetId, unsigned forceUpdate, QuotaInfo *userP,
                                QuotaInfo *groupP, QuotaInfo *filesetP, OnOffReply *statusP);
  // Every entry of the types asked for (the root's included) in table
  // order into lists[type], their counts and the types' states into the
  // reply; 237 in the status word of a type not installed.
  [[nodiscard]] Errno ReportQuotas(const FlagsQuReport *flagsP, RepReply *replyP,
                                   std::vector<QuotaInfo> lists[MAXQUOTAS]);
  // Every client's pending usage of every entry merged in (the kernel's
  // quota sync); 16 while an online check runs.
  [[nodiscard]] Errno SyncQuotas();
  [[nodiscard]] Errno SetLimits(int type, QuotaInfo *infoP, unsigned keepEntryType, unsigned graceFlag,
                                unsigned setUsage);
  [[nodiscard]] Errno SetSGDefLimits(int type, QuotaInfo *infoP);
  // Subblocks as KB (usage rounded up, the rest down) and bytes as
  // subblocks of whole blocks.
  int64_t subblocksToKB(int64_t v, bool roundUp) const;
  int64_t bytesToSubblocks(int64_t v) const;
  // Bytes of usage as subblocks, rounded up to a whole subblock.
  int64_t bytesToUsageSubblocks(int64_t v) const;
  // A type counts as installed (fileset: from format 902 on).
  bool typeInstalled(int type) const;

  // ---- The offline quota check (OfflineQuotacheck.C): the usage of
  // every id recounted from the inodes and the entries of the enabled
  // types corrected.  *fdP the connection to the tool (-1: connected
  // here), ended when the check ends; with verbose the progress lines and
  // the differences (*diffsP, the caller frees it); *completeP 0 when they
  // did not fit.  50 when the tool went away before the corrections (none
  // made then), 666 when a write panicked, else the first error met.
  [[nodiscard]] Errno OfflineQuotacheck(int *fdP, const struct sockaddr_in &toolAddr, int toolPid, int verbose,
                                        unsigned *completeP, int *nDiffsP, QCheckDiff **diffsP);

  // ---- The online quota check (OnlineQuotacheck.C): the usage of every
  // id recounted from the files of a mounted file system while the
  // mounting nodes report their changes to files already counted, then
  // the entries of the enabled types corrected.  As OfflineQuotacheck,
  // and *nodeFailuresP the node failures met while it ran; 56 when a
  // check runs, 666 when the file system panicked (the nodes are then not
  // told to clean up).
  [[nodiscard]] Errno OnlineQuotacheck(int *fdP, const struct sockaddr_in &toolAddr, int toolPid, int verbose,
                                       unsigned *completeP, int *nDiffsP, QCheckDiff **diffsP, int *nodeFailuresP);
  // The check marked running, the recount tables made with an empty
  // entry for every id the manager knows (*nEntriesP of them) and every
  // mounting node told to start: 1 when a check runs, 12, or the step's
  // error.  The running mark stays on every other failure, for
  // endOnlineQuotacheck.
  [[nodiscard]] Errno startOnlineQuotacheck(int *nEntriesP);
  void endOnlineQuotacheck();
  void nextQuotacheckPosition();
  // A client's query (type 20) on the slot it is about to use: marked in
  // the copy of the segment being walked when it lies there, and the
  // walk's slot, region and segment given back (-1 each when no check
  // runs).
  void MarkAndGetQuotaCheckPos(int32_t *posP, int32_t *regionP, int32_t *segmentP);

  // The manager's state through the dump channel.
  void dump(int cede) const;

  OpenInstance *oiQFP[MAXQUOTAS] = {};
  int64_t lastRecordPos[MAXQUOTAS] = {-1, -1, -1};
  ThMutex posMutex;
  uint32_t quotaInstalled[MAXQUOTAS] = {};
  uint32_t quotaOn[MAXQUOTAS] = {1, 1, 1};
  uint32_t defaultQuotaOn[MAXQUOTAS] = {};
  QuotaEntry *RootQuotaEntryP[MAXQUOTAS] = {};
  uint32_t clean = 1;
  StripeGroup *sgP;
  QuotaHashTab *entryTab[MAXQUOTAS] = {};
  int32_t blockGracePeriod[MAXQUOTAS];
  int32_t inodeGracePeriod[MAXQUOTAS];
  ThMutex computeShareMutex;
  ThCond computeShareCond;
  int32_t waitersToCSandCom = 0;
  int32_t numInCSandCom = 0;
  uint32_t onlineQuotacheckRunning = 0;
  uint32_t onlineQuotacheckStarting = 0;
  int32_t currCheckPos = -1;
  ThMutex onlineCheckMutex;
  int32_t currCheckRegion = -1;
  int32_t currCheckSegment = -1;
  void *checkSegmentMap = nullptr;
  int32_t checkNodeFailures = 0;
  QuotaHashTab *shadowTab[MAXQUOTAS] = {};

 private:
  // WriteEntry for a caller that holds the file position mutex or not.
  [[nodiscard]] Errno writeEntry(int type, QuotaEntry *entryP, bool flush, bool posHeld);
  // An empty record (id 0, all zero) written at record pos.
  [[nodiscard]] Errno writeEmptyRecord(int type, int64_t pos);
  // A new entry's record: the next one, and the block after the file's
  // last one appended when the terminator behind it needs it.
  [[nodiscard]] Errno assignPosition(int type, QuotaEntry *entryP);
  [[nodiscard]] Errno appendEmptyBlock(int type, int64_t recordNo);
  // Before a quota file changes: its data copied to the newest snapshot
  // when it is older than that snapshot.
  [[nodiscard]] Errno protectSnapshot(int type);
  // One step of the load of startQuotas (QuotaStart.C).
  [[nodiscard]] Errno loadRecords(int type, uint64_t nRecords, bool *repairP);
  [[nodiscard]] Errno loadOne(int type, int64_t i, const DiskQuotaInfo &rec, bool *repairP, bool *endP);
  [[nodiscard]] Errno createQuotaFile(int type, bool *existedP, bool *createdP);
  [[nodiscard]] Errno writeRootOfEmptyFile(int type);
  // The root entry found, the periods taken from it, the grace times of
  // every entry checked.
  [[nodiscard]] Errno finishType(int type);
  // A failed start of the type undone: its file closed (removed when this
  // start created it), the files of the types started before closed.
  void undoStart(int type, bool opened, bool created);
  // One pass of SyncQuotaMgr over the type's table.
  [[nodiscard]] Errno syncType(int type, bool final);
  [[nodiscard]] Errno syncEntry(int type, QuotaEntry *entryP, bool *freedP);
};

// Where an entry the share operations changed is written (null: the
// quota file through WriteEntry).  The share arithmetic's tests put a
// recorder here, so that a manager without files can run it.
using QuotaEntryWriter = Errno (*)(QuotaMgr *mgrP, int type, QuotaEntry *entryP, bool flush);
extern QuotaEntryWriter quotaEntryWriterP;
// Where a multicast of the manager to the mounting nodes goes (null: node
// messaging to every node of the file system's mount list).  It fills up
// to `max` replies of the clients (the records as they answered, in this
// node's byte order) and their count; its result is the send's.  The
// share arithmetic's tests answer here for clients that do not exist.
using QuotaClientCaller = Errno (*)(QuotaMgr *mgrP, int msgType, const void *recP, int recLen, QuotaShare *repliesP,
                                    int max, int *countP);
extern QuotaClientCaller quotaClientCallerP;

// One node's answer to a switch of the manager, as the tests give it: its
// error (0 with the data), the data in this node's byte order.
struct QuotaNodeAnswer
{
  int node;
  Errno err;
  char *dataP;
  int len;
};
// Where the switches' messages to the mounting nodes go (null: node
// messaging to every node of the mount list); fills up to `max` answers.
using QuotaNodeCaller = Errno (*)(QuotaMgr *mgrP, int msgType, const void *recP, int recLen,
                                  QuotaNodeAnswer *answersP, int max, int *countP);
extern QuotaNodeCaller quotaNodeCallerP;

struct QxcReply;
// The manager's message to every node of the file system's mount list:
// the file system's name, then the record; each reply, with the node it
// came from, handed to `each` in the list's order.  12 when the tables
// cannot be allocated, else the mount list's error.
[[nodiscard]] Errno quotaSendToMountingNodes(QuotaMgr *mgrP, int msgType, const void *recP, int recLen,
                                             const std::function<void(const QxcReply &, NodeAddr)> &each);

// The console messages of the quota manager (catalogue set 8).
const int QuotaMsgSet = 8;
// The descriptor's inode slot of the type's quota file (user, group,
// fileset; -1 none).
int32_t *quotaDescSlot(StripeGroup *sgP, int type);

// The fault-injection point of WriteEntry ("Kill daemon in WriteEntry
// call"): an armed count ends the daemon when it reaches 0.
extern TriggerPoint killWriteEntry;

// ---- What the file system and its manager call (QuotaStart.C)
// The enabled types from the mount options ("quota=" naming
// "userquota", "groupquota", "filesetquota"; the last only from format
// 902 on), the quota files of the other types made ordinary files again.
// A "quota=" naming no known type: 22; any error panics the file system.
[[nodiscard]] Errno RemoveDeinstalledQuotaFiles(StripeGroup *sgP, unsigned enabled[MAXQUOTAS]);
// The manager made and started (56 when one exists).  A start that fails
// other than by a panic is logged (0xB628743B) and answers 0; the file
// system has been panicked by then.
[[nodiscard]] Errno ProcessQuotas(StripeGroup *sgP, const unsigned enabled[MAXQUOTAS]);

// The named files of the root directory installed as the quota files of
// their enabled types (a name of a type not enabled is passed over with
// #185): each must be a regular file whose first record is a valid quota
// record (else #186 and 22; a missing one #187 and 2); it becomes a
// reserved file, and the descriptor names them once all have passed.
[[nodiscard]] Errno ReplaceQuotaFiles(StripeGroup *sgP, const unsigned enabled[MAXQUOTAS],
                                      const char *const names[MAXQUOTAS]);
// The replacement form of the quota check on the manager, under the
// permission to run of kind 13: 309 while a node mounts the file system;
// 16 while a quota manager runs (its files stay); the setup's or the
// installation's error.  flags[type] says which types take the file.
[[nodiscard]] Errno SetQuotaInodeNums(StripeGroup *sgP, const int32_t flags[MAXQUOTAS], const char *name);

// The manager's calls put behind the tables of the file system layer and
// its manager, and the dump section: at daemon start.
void installQuotaManager();
// The handlers of service 12 (QuotaService.C): the manager's, which
// serves the clients and the commands, and the client's, which serves
// what the manager tells a mounting node.  Each checks the name and the
// records of the request before it reads them (22), and answers 231 (237
// on the client's side) for a file system this node does not know.
struct RpcContext;
[[nodiscard]] Errno SGHandleQuotaMgrMsg(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno SGHandleQuotaCltMsg(RpcContext *rctxP, char *dataP);
void installQuotaMsgHandlers();

#endif
