// A token domain: what this node knows about the tokens of one file
// system.  The list of token server nodes and the rule that maps every
// object to one of them, the server tokens when this node serves some,
// the queues of requests waiting for a transition or for recovery, the
// recovery state, the server's statistics and the prefetch and release
// tables in use.  One domain per file system, found through the class
// table of 512 slots; domains and slots are never freed while the daemon
// runs.
//
// Lock order: class-table slot (shared), a server token's tMutex, the
// domain lock (tcLock, re-entrant), the server-list mutex, then
// GlobalClassTableMutex.
#ifndef QX_TM_TOKENCLASS_H
#define QX_TM_TOKENCLASS_H

#include <stdint.h>

#include "qx/cfgmgr/NodeArray.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"
#include "qx/tm/Conflict.h"
#include "qx/tm/tmMsgQueue.h"
#include "qx/tm/token/Token.h"
#include "qx/tm/token/TokenHashTable.h"

class StripeGroup;
class CacheObj;
class Copyset;
class CopysetRevoke;
struct RangeRequest;
class Thread;
class ClusterConfiguration;
struct MultiRequest;

const int MAX_TM_SERVERS = 256;
const int TC_TABLE_SLOTS = 512;
const int TC_TRANS_QUEUES = 64;
const int TC_MAX_NODES = 4096;

// tcRecoveryState values.
const int DOMAIN_NORMAL = 1;
const int DOMAIN_RECOVERING = 2;
const int DOMAIN_DISABLED = 3;

// tcFlags bits.
const unsigned TM_CACHE_SHRINK_TRANSFER = 0x1;
const unsigned TM_RECOVERY_PENDING = 0x2;

// The phases of token recovery, in the order the file system manager
// runs them: block, migrate (or migrate all), transfer (or transfer all;
// after a transfer short of memory, migrate all and the transfer that
// sheds cached files), then finish.  Purge is finish without leaving
// recovery.
enum : int
{
  TM_PHASE_BLOCK = 0,
  TM_PHASE_FINISH = 1,
  TM_PHASE_TRANSFER = 2,
  TM_PHASE_PURGE = 3,
  TM_PHASE_MIGRATE = 4,
  TM_PHASE_TRANSFER_SHED = 5,
  TM_PHASE_MIGRATE_ALL = 6,
  TM_PHASE_TRANSFER_ALL = 7,
  TM_NPHASES = 8,
};
// STM_Transfer flags.
const int TM_TRANSFER_ALL = 0x1;
const int TM_TRANSFER_SHED = 0x2;
// Trash_Domain phases.
const int TM_TRASH_QUIESCE = 1;
const int TM_TRASH_TRASH = 2;
// The most server entries a phase may name, and failed nodes.
const int TM_MAX_PHASE_SERVERS = 255;
const int TM_MAX_PHASE_FAILED = TC_MAX_NODES - 1;

// Operation codes of the prefetch rows (the top byte of the flags).
const int TM_OP_ROWS = 64;
const int TM_OP_STORED_ROWS = 16;
const int TM_OP_NO_BR = 16;
const int TM_OP_NO_DM = 32;

struct TCServerEntry
{
  int16_t tcServerNodeId;  // -1: that server is down
  int32_t tcServerChange;  // changeCount at which the entry last changed
};

// A prefetch entry: a token type and the first and second mode to try.
struct OptEntry
{
  uint8_t type;
  uint8_t mode1;
  uint8_t mode2;
};
typedef OptEntry opt_list[TM_OP_ROWS][6];

// A release entry: a type and a mode mask (0x40: leave the type alone).
struct RelEntry
{
  uint8_t type;
  uint8_t mask;
};
const int TM_REL_ROWS = 8;
typedef RelEntry req_list[TM_REL_ROWS][6];

extern opt_list multi_req;
extern opt_list multi_req_agr;
extern opt_list multi_req_none;
extern req_list multi_rel;
// Derives rows 16 to 63 of the three prefetch tables from rows 0 to 15.
void InitOptReqTab();

struct TcServerStats
{
  uint64_t requests;
  uint64_t serverSideRevokes;
  uint64_t fastTrackTry;
  uint64_t fastTrackGot;
  uint64_t dmAppointed;
  uint64_t dmThrash;
  uint64_t dmRevoke;
  uint64_t dmQueryYes;
  uint64_t dmQueryNo;
  uint64_t copysets;     // answers that named conflicting holders
  uint64_t secondTells;  // second requests that carried revoke results
  uint64_t badRequests;  // requests refused as malformed (22)
  uint64_t recoveryRecords;  // holdings told again by token recovery
  uint64_t reclaims;         // files whose ranges a storage reclaim took back
};

// The holders a query found: {holder, mode} entries, room for as many as
// a copyset carries.
struct HolderEntry
{
  NodeAddr holder;
  int32_t mode;
};
struct HolderSet
{
  int32_t count;
  HolderEntry entries[4096];
};

// The token client's counters of a domain.
struct TcClientStats
{
  uint64_t acquires;
  uint64_t revokes;       // revoke messages received
  uint64_t nTellServers;  // requests sent to a server
  uint64_t hits;          // first uses of prefetched tokens
  uint64_t prefetches;
  uint64_t retries;       // repeated requests after a revoke pass
  uint64_t badRevokes;    // revoke messages refused as malformed (22)
  uint64_t transfers;        // multi tell requests sent by token recovery
  uint64_t transferRecords;  // the holdings they told
  uint64_t reclaims;         // files whose ranges a storage reclaim gave back
  uint32_t typeHits[objTypeMax];
  uint32_t typePrefetches[objTypeMax];
  uint32_t typeRevokesBeforeUse[objTypeMax];
  uint32_t rowUsed[TM_OP_ROWS];    // multi-acquires started with the prefetch row
  uint32_t rowCached[TM_OP_ROWS];  // tokens the row prefetched
};

struct TCSlot
{
  TokenClass *tcP;
  int32_t word;
  ThSXLock lock;
};

class TokenClass
{
 public:
  int32_t tcLockNest;
  Thread *tcLockHolderP;
  ThMutex tcMutex;
  ThCond tcCond;
  TokenHashTable *tcHashTableP;
  tmMsgQueue_t tcRecoveryQueue;
  tmMsgQueue_t tcTransitionQueues[TC_TRANS_QUEUES];
  void *tcRevokeReqListP;
  int32_t tcPctMaxFilesToCache;
  NodeArray tcRecoveringNodes;
  SXPtr<StripeGroup> sgP;
  DiskUID uid;
  ClusterConfiguration *tcClusterP;
  int32_t tcNServers;
  TCServerEntry tcServers[MAX_TM_SERVERS];
  int32_t tcNServersOld;
  TCServerEntry tcServersOld[MAX_TM_SERVERS];
  int32_t changeCount;
  ThMutex tcServerListMutex;
  uint32_t tcFlags;
  opt_list *tcPrefetchP;
  req_list *tcReleaseP;
  int32_t tcRecoveryState;
  int32_t tcThreads;
  int32_t tcTokenCount;
  int32_t tcNRanges;  // ranges in the server trees of this domain
  int32_t tcClientNRanges;  // ranges in this node's client trees of this domain
  TcServerStats tcStats;
  TcClientStats tcClientStats;
  int32_t tcClientReqCount[TC_MAX_NODES];
  // What each client node answered to the last change of cache size: its
  // file activity since the change before, and the lowest percentage of
  // its file cache that it keeps (100 until it answered).
  uint32_t tcClientActivity[TC_MAX_NODES];
  int32_t tcClientMaxFilesPct[TC_MAX_NODES];
  TCSlot *tcSlotP;
  // The resource monitor's figures of a domain served here, as of its
  // last pass: requests per second and the bytes its tokens take.
  uint32_t tcRequestRate;
  uint64_t tcTokenSpace;

  // Builds the object, runs tcInit and registers it in the class table;
  // a full table leaves it disabled.
  TokenClass(StripeGroup *sg, const DiskUID &uid, ClusterConfiguration *ccP, int n, const int16_t *serverIds,
             opt_list *optP, req_list *relP, Errno *errP);
  ~TokenClass();
  TokenClass(const TokenClass &) = delete;
  TokenClass &operator=(const TokenClass &) = delete;

  [[nodiscard]] Errno tcInit(StripeGroup *sg, const DiskUID &uid, ClusterConfiguration *ccP, int n,
                             const int16_t *serverIds, opt_list *optP, req_list *relP);
  void tcCleanup();

  void tcLock();
  void tcUnlock();
  bool tcLockHeld() const;
  // Waits on the domain condition with the lock's nesting saved.
  void tcWait(int reason, const char *text);

  int tcIsServer(int16_t node);
  static int tcGetServerIndex(const ObjKey &key, int n, const TCServerEntry *list);
  int16_t tcGetServer(const TokenID_t *tidP);
  int16_t tcGetServer(const smallTokenID_t *sidP);
  void tcGetServer(const ObjKey &key, int16_t *nodeP, int32_t *changeP);
  int tcServerChanged(const ObjKey &key, int16_t node, int32_t change);
  int tcGetServerList(NodeAddr *out, unsigned waitForRecovery, int *outChange);
  int tcServerListChanged(int change) const { return change != changeCount; }

  int16_t tcPickDesignatedMetanode(const ObjKey &key);
  int16_t tcPickDesignatedMetanodeTM(const TokenID_t *) const;
  int tcIsPotentialDesignatedMetanode(const ObjKey &key);

  Token *tcGetToken(const TokenID_t *tidP);
  Token *tcFindToken(const TokenID_t *tidP);
  void tcAwaitRecovery();

  int16_t addr2NodeId(NodeAddr addr) const;
  NodeAddr id2NodeAddr(int16_t node) const;
  // This node's number in the domain's cluster; -1 when it has none.
  int16_t getnodeid() const;
  int clusterIdx() const;

  void setTokenPrefetchLevel();
  void setTokenPrefetchLevel(int level);

  // The server's decision on one whole-object request (length of the
  // reply in *replyPP, or MSG_QUEUED).
  int HandleTellRequest(RpcContext *ctxP, Request *reqP, int reqLen, char **replyPP, int retryCount);
  int HandleBRTellRequest(RpcContext *ctxP, Request *reqP, int reqLen, char **replyPP, int retryCount);
  // Checks what a peer sent before anything is looked up: 0 or 22.
  [[nodiscard]] Errno checkRequest(const RpcContext *ctxP, const Request *reqP, int reqLen);
  // Applies the revoke results of a second request to the holder records;
  // 22 (nothing changed) when they would make a holder stronger or older.
  [[nodiscard]] Errno fixClientModeChecked(Token *tokP, int reqType, int reqMode, int node,
                                           const CopysetRevoke *resultsP);
  void fixClientMode(Token *tokP, int reqType, int reqMode, int node, const CopysetRevoke *resultsP);

  // Drops the client record when unused, with the token hold it took.
  // Which nodes hold the object's token (not for byte-range types: 22).
  [[nodiscard]] Errno QueryHolders(TokenID_t *idP, HolderSet *outP);
  int HandleQueryRequest(Request *reqP, char *replyP);
  int HandleBRQueryRequest(RangeRequest *rrP, char *replyP);

  void dropIfUnused(Token *tokP, ClientNode *cliP);
  // Byte-range modes of the client records to nl: all records (dropping
  // the unused ones but `keepP`), or one.
  void clBRCleanupAll(Token *tokP, ClientNode *keepP);
  void clBRCleanupOne(Token *tokP, ClientNode *cliP);
  void brTreeEmptied(Token *tokP, BRSubToken *stP);
  void addThreads(int d) { __atomic_add_fetch(&tcThreads, d, __ATOMIC_SEQ_CST); }

  // ---- recovery after a node failure or a change of the server list
  // Runs one phase (TM_PHASE_*) on this domain: `ctxP` is the message
  // context when the file system manager sent it, null when it runs
  // here.  22 for a phase, a count or an address that is not one (the
  // values come from a message), 231 when the sender is not the file
  // system's manager; a disabled domain does nothing and answers 0.
  [[nodiscard]] Errno FailureCleanup(RpcContext *ctxP, int phase, int nFailed, const NodeAddr *failed, int nServers,
                                     const NodeAddr *servers);
  // 1 when a phase may go on (*outP 0); 0 with *outP 231 for a sender
  // that is not the manager, 0 with *outP 0 for a disabled domain.
  int isRecoveryStateOk(const RpcContext *ctxP, Errno *outP);
  [[nodiscard]] Errno STM_Block(RpcContext *ctxP, int nFailed, const NodeAddr *failed, int nServers,
                                const NodeAddr *servers);
  [[nodiscard]] Errno STM_Unblock(RpcContext *ctxP, const NodeAddr *failed, int nFailed, unsigned finish);
  [[nodiscard]] Errno STM_Migrate(RpcContext *ctxP, unsigned all);
  [[nodiscard]] Errno STM_Transfer(RpcContext *ctxP, int flags);
  // Returns once no migrate or transfer phase runs in the domain (a new
  // file system manager took over).
  void tcSGMgrTakeover();

  // ---- teardown
  // QUIESCE (TM_TRASH_QUIESCE) disables the domain and wakes every waiter;
  // TRASH drops every server token, in passes, and answers 11 at once when
  // the domain's slot cannot be had exclusively (a request is inside).
  [[nodiscard]] Errno Trash_Domain(int phase);
  // Disables the domain (once): 0.  Nothing with enablenfscluster set.
  [[nodiscard]] Errno DisableDomain();
  // Disables the domain, drops its server tokens and tells every server
  // of the last list to purge this node's holdings.  Nothing with
  // enablenfscluster set.
  void DeleteDomain();
  // A cleanup request of the node the request names: its holdings here
  // are purged as a failed node's.  0, or 248 for a node that is not one
  // of the cluster or not the sender.
  int HandleCleanupRequest(const RpcContext *ctxP, const Request *reqP);

  // The sub-tokens of a token (one, or the six of a super token).
  static int tokenSubTokens(Token *tokP, SubToken **outPP);
  // Every sub-token of a server token back to STABLE with no node in
  // transition, its parked requests on the global wait queue; with
  // `drop` its ranges and client records go too (the domain lock held,
  // let go meanwhile).
  void settleServerToken(Token *tokP, bool drop);

  // ---- token storage reclaim
  // Gives back byte ranges of this domain: at level 1 those of the one
  // file with the most ranges, at other levels those of every file.  The
  // server revokes the ranges of its files from their holders; a client
  // (isClient) gives back the ranges of its cached files.
  void ReclaimStorage(int level, unsigned isClient);
  // One server file token (held by the caller, who holds the domain's
  // slot lock shared; it is let go while the holders answer): every
  // holder's ranges are revoked and the tree is left empty.
  void ReclaimRangeToken(Token *tokP);
  // One cached file of this node: its record-lock ranges that no lock
  // uses and its byte-range token over the whole file go back.
  void ReclaimClientRangeToken(CacheObj *cP);

 private:
  void reclaimClientRanges(int level);
  // ReclaimRangeToken's revoke pass and second request, made through a
  // scratch cached object of the file (its range token is this node's as
  // a client).
  [[nodiscard]] Errno reclaimThroughScratch(const ObjKey &key, Copyset **csPP, int64_t seq);
  // The walk of the transfer phase (domain lock held, let go around each
  // object and send).
  [[nodiscard]] Errno transferHoldings(RpcContext *ctxP, int flags);
  void quiesceDomain();
  // Its client side: every cached token of the domain here wakes the
  // threads waiting for its transition (domain lock not held).
  void wakeClientTokens();
  [[nodiscard]] Errno trashPass(bool *doneP);
  // After a teardown phase: the list becomes the previous one.
  void endTeardownPhase();
  void sendCleanups();

 public:

  // The test build's counters of the domain (debug command "test
  // tmstats").
  void dump();
  // The dump command's view of the domain: `what` a set of 1 state and
  // server lists, 2 statistics, 4 queues, 8 server tokens; with locks the
  // domain lock is held throughout (and each token's while printed).
  void tcDump(unsigned withLocks, int what);
  void tcDumpStats();
  void dumpPerClient();
  // Whether this node serves tokens of the live domain of this cluster.
  bool servesHere();
};

// The class table: 512 slots and the count of slots ever used.
extern TCSlot *TokenClassTableP;
extern int32_t TokenClassSlotsUsed;
// Allocates and prepares the 512 slots: 0 or 12.
[[nodiscard]] Errno tcTableInit();

// Creates the domain of a file system, or revives a disabled one; an
// existing live domain is returned as it is.  Null when no server address
// converts, the class table is full or memory is short.
TokenClass *AddNewDomain(StripeGroup *sg, int n, NodeAddr *servers);
// The same with the file system given by its uid and cluster.  Two
// threads that create the domain of one file system at once get the
// same domain.
TokenClass *AddNewDomainUid(StripeGroup *sg, const DiskUID &uid, ClusterConfiguration *ccP, int n,
                            NodeAddr *servers);
// Called when a creation found no live domain, before it makes one (null:
// nothing; a test runs a second creation there).
extern void (*tcBeforeDomainCreationP)();
// The nodes that may hold the token of an object (key, type) of a domain,
// at most maxDests (4096) of them, this node left out unless includeSelf;
// none without multiNode.  The holder query's error, or 12 when its
// holder set cannot be allocated.
[[nodiscard]] Errno GetTokenDests(TokenClass *tcP, const ObjKey &key, int objType, NodeAddr *destsP, int maxDests,
                                  int *countP, int includeSelf);
// Runs f on every registered domain, each with its slot lock held shared
// (domains are never freed, so a pointer f keeps stays good).
template <typename F>
void tcForEachDomain(F f)
{
  if (TokenClassTableP == nullptr)
    return;
  int used = __atomic_load_n(&TokenClassSlotsUsed, __ATOMIC_ACQUIRE);
  for (int i = 0; i < used; i++)
  {
    TCSlot *sP = &TokenClassTableP[i];
    (void)sP->lock.acquireShared();
    if (sP->tcP != nullptr)
      f(sP->tcP);
    sP->lock.releaseShared();
  }
}
// The domain of a uid with its slot lock held shared, or null.
TokenClass *Domain2TClass(const DiskUID &uid);
void tcReleaseSlot(TokenClass *tcP);

#endif
