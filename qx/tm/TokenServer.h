// The token server's entries: the decision on one tell request, the token
// message service (service 13) and the token manager's start-up.
//
// Requests come from other nodes, so nothing a peer sends may stop the
// server: a malformed record, a release that names a mode, a give-up on
// the whole-object path or the obsolete message type 0 are answered 22
// and counted in tmBadRequests.
#ifndef QX_TM_TOKENSERVER_H
#define QX_TM_TOKENSERVER_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tm/tmrpc/TokenRequest.h"

const int TM_SERVICE = 13;
const int TM_VERSION = 1;
const int TM_NTYPES = 17;
const int TM_REPLY_BUF = 1024;
// The answer to an operation this server does not serve yet.
const Errno TM_NOT_SUPPORTED = 95;

enum TmMsgType : int
{
  tmMsgTellServer = 0,
  tmMsgRevoke = 1,
  tmMsgQueryServer = 2,
  tmMsgCleanup = 3,
  tmMsgMultiTellServer = 4,
  tmMsgChangeCacheSize = 5,
  tmMsgTellAcquire1 = 6,
  tmMsgTellAcquire2 = 7,
  tmMsgTellRelinquish = 8,
  tmMsgTellRelease = 9,
  tmMsgTellReset = 10,
  tmMsgBRTellAcquire1 = 11,
  tmMsgBRTellAcquire2 = 12,
  tmMsgBRTellRelinquish = 13,
  tmMsgBRTellRelease = 14,
  tmMsgBRTellReset = 15,
  tmMsgBRRevoke = 16,
};

// Requests refused as malformed, over all domains.
extern uint64_t tmBadRequests;

class TokenClass;

// The file system manager asks the nodes that mount the domain's file
// system to keep `delta` percent more (or, negative, fewer) of their file
// cache for it, weighted by the activity each reported last time.  The
// result: 231 when this node is not the file system manager, 12 when
// memory is short, the error of finding the file system, -1 when every
// node is already at the bound (the domain's percentage is set to it and
// nothing is sent), 0 when no node mounts it, else the send's failure
// count (1 per failed node, 0x10000 per other failure).
int sendChangeCacheSize(TokenClass *tcP, int delta);
// The receiving side of that message: this node's entry is applied to its
// file cache and the node's activity and lowest percentage are answered.
[[nodiscard]] Errno tmHandleChangeCacheSize(RpcContext *ctxP, char *dataP);
// Applies the entry (`changeMaxFilesToCache` of
// qx/stripe/FileCacheShare.h, a file system found by its stripe group): a hook that the stripe group library sets
// before main in every program that has the stripe group table.  Unset,
// no file system is found (E_NODEV).
class DiskUID;
extern Errno (*changeMaxFilesToCacheHookP)(int pct, const DiskUID &uid, actEntry *aP);

// Runs the server on a request in host order (reqLen bytes: the Request
// and what follows it).  The reply's length in *replyPP, which may be
// replaced by a larger heap buffer the caller frees; MSG_QUEUED (-1) when
// the answer comes later.
int HandleTellRequestInterface(RpcContext *ctxP, char *requestP, int reqLen, char **replyPP, int retryCount);

// What a request says of itself, checked before its domain is looked
// up: 0 or 22.
[[nodiscard]] Errno checkRequestShape(const Request *reqP, int reqLen);

// The reply buffer of a holder query: room for a copyset of 4096 holders.
const int TM_QUERY_REPLY_BUF = 64 + 4096 * 32;
// Answers a holder query in host order: the reply's length.
int HandleQueryRequestInterface(RpcContext *ctxP, char *requestP, int reqLen, char *replyP);

class BRTree;
class MemoryPool;
struct SharedSeg;
class Copyset;
// The holders whose conflicting ranges overlap `required` (a copyset the
// caller frees), or null with *grantedP the desired range narrowed to stop
// short of the nearest conflicting range on either side.
Copyset *CheckRange(BRTree *treeP, ByteRange required, ByteRange desired, int mode, int node, ByteRange *grantedP);
// 1 when another node holds a conflicting mode anywhere in the range.
int CheckRangeConflict(BRTree *treeP, ByteRange range, int mode, int node);

void dprintreq(const Request *reqP, int len);

// The request one record of a holder-state transfer (host order) stands
// for in the domain `uid`, a recovery request, and its length: 0, or 22
// when the record is not one (its marker) or makes no request the server
// takes (checkRequestShape).
[[nodiscard]] Errno multiEntryRequest(const MultiRequest &m, const DiskUID &uid, RangeRequest *outP, int *lenP);
// Runs the records of a holder-state transfer (host order): 0, or the
// first record's result that is not 0 (12, 82, 666, ...).
int HandleTellRequestMultiInterface(RpcContext *ctxP, MultiRequest *recs, int count);
// Sends n records of a holder-state transfer to server entry serverIndex
// of the domain's list (type 4): the send's error (82 when the server is
// gone), 12 when the message cannot be built, else the server's answer.
[[nodiscard]] Errno TellServerMulti(MultiRequest *recs, int n, TokenClass *tcP, int serverIndex);
// The records in one transfer batch when nUp servers are up: 65536 bytes
// shared among them, rounded up to 4096 (1170 for one server, 438 for
// three).
int tmTransferBatchRecords(int nUp);
// Drops the cached files that no one has open, before a transfer of every
// token (set by the file cache; unset, nothing is dropped).
extern void (*tmShedCachedFilesP)();
// A cleanup request (type 3) in host order: the status to answer (2 no
// such domain, 82 disabled, 248 a node outside the cluster, else 0).
int HandleCleanupRequestInterface(const RpcContext *ctxP, const Request *reqP);
// While set on a thread, a request that would wait for a transition is
// answered 82 instead of being parked.
extern thread_local bool tmNoParking;
// The free share of the token pool in percent.
int percentFreeSpace();

// ---- token storage
// The shares in percent of the pool's absolute maximum: in use, of it
// byte ranges and tokens (client side: the general pool and the client
// ranges, no tokens).
struct TmStorageUse
{
  int storagePct;
  int rangePct;
  int tokenPct;
};
// CheckThresholds' result bits.
const int TM_CHECK_BIT_RANGES = 0x02;       // reclaim byte ranges
const int TM_CHECK_BIT_RANGES_HARD = 0x04;  // ... aggressively (with 0x02)
const int TM_CHECK_BIT_NO_PROGRESS = 0x08;  // range storage unchanged since a reclaim was asked
const int TM_CHECK_BIT_ROOM = 0x10;         // clients may cache more
const int TM_CHECK_BIT_LESS = 0x20;         // clients should cache less
const int TM_CHECK_BIT_LESS_URGENT = 0x40;  // ... urgently (with 0x20)
const int TM_CHECK_BIT_STEADY = 0x80;       // token storage unchanged, or the cache share at its bound
// Its flags.
const int TM_CHECK_CHOOSE = 0x01;     // always choose domains
const int TM_CHECK_ROOM = 0x02;       // choose on 0x10; the range domain with the fewest ranges
const int TM_CHECK_PRESSURE = 0x04;   // choose on 0x02 or 0x20
const int TM_CHECK_URGENT = 0x08;     // choose on 0x04 or 0x40
const int TM_CHECK_WATERMARK = 0x10;  // compare with the last check and record this one
const int TM_CHECK_CLIENT = 0x20;     // the client side
const int TM_CHECK_SERVER = 0x40;     // the server side
// The threshold bits of the shares against S (pctTokenMgrStorageUse):
// below 70 % use only room (0x10), below 80 % nothing else.
int tmThresholdBits(TmStorageUse use, int S);
// Measures the storage and compares it with the thresholds: the result
// bits, with the domain that would give back ranges and the one whose
// cache share would change (null when none, and then their bits are
// cleared).  A client's result has only 0x02, 0x04 and 0x08.
int CheckThresholds(TokenClass **rtcOut, TokenClass **tcOut, int flags);
// The measurement CheckThresholds uses; tests put their figures in.
extern TmStorageUse (*tmStorageMeasureP)(bool client);
// The watermark mode's record back to none (tests).
void tmResetStorageWatermarks();
// A flag of this node's own: slots that another thread holds are passed
// over instead of waited for (a check made inside an allocation, which
// may run under a slot lock held exclusively).
const int TM_CHECK_TRY_SLOTS = 0x100;
// The bytes in use of the pool of one side in percent of its absolute
// maximum.
int tmPoolUsePct(bool client);
// The pools count as this many bytes at most (0: their own size), so that
// a test's workload reaches the thresholds (set by a test command).
extern int64_t tmStorageLimitBytes;

// ---- the reclaim of token storage (TokenReclaim.C)
struct TmReclaimParams
{
  TokenClass *rtcP;  // the range domain
  TokenClass *tcP;   // the token domain
  int aggLevel;
  unsigned isClient;
  int rc;  // the check's result
};
// The entry for everyone (ReclaimIfNeeded of the heap pools): measures
// the side's pool and, at level 0, checks the thresholds once; hands a
// reclaim to the monitor thread when they call for it, or at once for a
// level of 1 to 5.  Never waits for the reclaim.
void tmReclaimIfNeeded(int aggLevel, int isClient);
// Hands a reclaim to the monitor thread unless one is in progress: true
// when it was handed over.
bool ScheduleTheReclaim(TokenClass *rtcP, TokenClass *tcP, int rc, int aggLevel, unsigned isClient);
// Carries out the reclaim handed over (the monitor thread's work), then
// lets the next one be handed over.
void DriveReclaimStorage();
// Starts the thread "TM monitor storage level" and points the heap pools'
// requests at tmReclaimIfNeeded: 0 or 12.
[[nodiscard]] Errno tmStartStorageMonitor();
// The monitor's pause after each reclaim (5 seconds); tests replace it.
extern void (*tmMonitorPauseP)();
// ---- the resource monitor (TokenResourceMonitor.C)
// The token pool's free bytes, and what `tokens` server tokens and
// `ranges` server ranges take as the manager's placement weighs them.
uint64_t tmFreeTokenSpace();
uint64_t tmTokenSpace(int64_t tokens, int64_t ranges);
// The bytes of the token pool that tokens and ranges take (the six
// subpools of their objects and the bytes tagged as tokens and bitmaps).
uint64_t tmTokenSpaceInUse();
// The node's figures as the monitor's last pass left them: rates are
// per second over its last ten passes, totalTmTime the daemon's share
// of the processor in percent over them.
struct TmLoadFigures
{
  uint64_t freeSpace;
  uint32_t pctFreeSpace;
  uint64_t totalTmSpace;
  uint32_t totalTmRequests;
  uint32_t totalTmTime;
  uint64_t passes;
};
TmLoadFigures tmLoadFigures();
// One pass of the monitor: every domain served here gets its request
// rate and token space, and its statistics go to the cluster manager.
void tmMonitorResourcesPass();
// The thread "TM Monitor Resources", a pass every 30 seconds: 0 or 12.
[[nodiscard]] Errno tmStartResourceMonitor();
// The pause before each pass (30 seconds); tests replace it.
extern void (*tmMonitorResourcesPauseP)();
// Where a pass's event lines go while "tmmonitor on" holds: to every
// monitor client of the events exporter; tests replace it.
extern void (*tmExportEventP)(const char *line);

struct TmReclaimState
{
  int inProgress;
  uint64_t done;  // reclaims the monitor thread finished
  int aggLevel;   // the level last asked for, 0 after each pass
};
TmReclaimState tmReclaimState();
// The administration command "tokenmgr" with the text after it:
// "reclaim N" or "client N" asks for a reclaim at level N (0 to 5, any
// other level 0) on a daemon with other nodes; "migrate" is not
// implemented.
void DoTokenMgrCmd(const char *text);

// The dump command's token sections ("tokenmgr", "tokens", "tmstats"):
// set before main by the token domains' file.
void tmRegisterDumps();
// The name the dump gives prefetch row `row` (0 to 63, "??" otherwise),
// written into `buf`.
const char *tmOpRowName(int row, char *buf, size_t len);
// Gives the cluster manager this node's token load for its placement of
// file system managers (qx/cfgmgr/LoadFigures.h).
void tmInstallLoadFigures();
// Registers service 13.
[[nodiscard]] Errno tmIpcInit();
// The token manager's start-up, once per multi-node daemon.
[[nodiscard]] Errno TMInit();
// The part of TMInit that sets up tables only: the token subpools (client
// byte-range trees from `clientRangesP`, the rest from `tmP`), the
// pointer-array allocator, the queues and the prefetch tables.
void tmTablesInit(SharedSeg *segP, MemoryPool *tmP, MemoryPool *clientRangesP);
extern int TMInitialized;
// Starts the server-side revoke thread: 0 or 12.
[[nodiscard]] Errno tmStartThreads();

#endif
