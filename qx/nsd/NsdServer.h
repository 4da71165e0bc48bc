// The NSD server: on a node that the NSD table names as primary or backup
// server of NSDs, it opens those disks through their local devices and
// reads and writes them for the other nodes.  Requests arrive as service-16
// messages (NsdMsg.h) or, from this node's own client, as direct calls
// (`nsdLocalIO`).  One NsdServerDisk per served NSD with its state and the
// node that is its active server; read and write requests are queued and
// run by worker threads ("NSD I/O Worker", pool 10) with buffers from a
// space bounded by "nsdbufspace" percent of the page pool.
//
// One instance per daemon.  Every field is guarded by the server mutex,
// which is never held across a send, disk I/O, opening disks or a buffer
// allocation.  Lock order: the NSD configuration lock before this mutex.
#ifndef QX_NSD_NSDSERVER_H
#define QX_NSD_NSDSERVER_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/nsd/NsdId.h"
#include "qx/nsd/NsdRecords.h"
#include "qx/tasking/synch.h"

class Buffer;
class Disk;
class NsdDiskConfig;
class ClusterConfiguration;
struct cxiXmem_t;
struct NsdBxpmonInfo;
struct NsdEeDiskInfo;

enum NsdServerDiskStatus : int32_t
{
  nsdInactive = 0,
  nsdOpening = 1,
  nsdBroken = 2,
  nsdFailed = 3,
  nsdMoved = 4,
  nsdReady = 5,
  nsdActive = 6,
  nsdError = 7,
  nsdDeleting = 8,
};
const char *nsdServerDiskStatusName(int status);

// Reopen request bits.
const int OSD_BREAK_FAILED = 1;
const int OSD_OPEN = 2;
const int OSD_ACTIVATE_PRIMARY = 4;
const int OSD_SETTLE_BACKUP = 8;

class NsdServerDisk
{
 public:
  explicit NsdServerDisk(NsdDiskConfig *cfgP) : config(cfgP) {}
  NsdDiskConfig *config;
  Disk *disk = nullptr;
  NsdServerDiskStatus status = nsdInactive;
  NsdServerDisk *hashNext = nullptr;
  NsdServerDisk *listNext = nullptr;
  NsdServerDisk *listPrev = nullptr;
  int holdCount = 0;
  int ioCount = 0;
  int suspended = 0;
  bool recovering = false;
  int errMsgCount = 0;
  NodeAddr activeServer;

  int sectorSize() const;
  int64_t totalSectors() const;
  // The open device's geometry (zero sectors while it is not open).
  NsdDiskInfo getDinfo() const;
};

struct NsdRequest
{
  int32_t diskNum = 0;
  int64_t sector = 0;
  int32_t nBytes = 0;
  int32_t bufType = 0;
  int32_t tag32 = -1;
  int64_t tag64 = 0;
  int32_t state = 0;  // 0 normal, 1 purged, 2 returned
  QxcMsgHeader header = {};
  NodeIncarnation sender = {};
  NodeChar peer = {};
  ClusterConfiguration *cc = nullptr;
  NsdId nsdId;
  NsdRequest *next = nullptr;
  NsdRequest *prev = nullptr;

  void dump() const;
};

struct NsdBuffer
{
  bool permanent = false;
  Buffer *buf = nullptr;
  int length = 0;
  NsdBuffer *next = nullptr;
  char *data() const;
};

class NsdServerState
{
 public:
  NsdServerState();
  ~NsdServerState();
  NsdServerState(const NsdServerState &) = delete;
  NsdServerState &operator=(const NsdServerState &) = delete;

  [[nodiscard]] Errno start();
  void stop();
  bool isStarted() const { return serverStarted; }
  [[nodiscard]] Errno addServerDisk(NsdDiskConfig *cfgP);
  void removeServerDisk(NsdDiskConfig *cfgP);
  NsdServerDisk *findServerDisk(const NsdId &id);
  NsdServerDisk *findServerDiskM(const NsdId &id);
  // Whether the NSD has a served disk here (no hold taken).
  bool isServed(const NsdId &id);
  void releServerDisk(NsdServerDisk *sdP);
  void releServerDiskM(NsdServerDisk *sdP);
  void openServerDisks();
  void reOpenServerDisks(int bits);
  void waitForReOpen();
  void waitForReOpenM();
  void nsdJoined();
  void activatePrimary();
  void PurgeServerReq(NodeAddr node);
  void doNsdServerTakeover(NodeAddr node);
  void ReturnServerReq(NodeAddr node);
  void waitForNsdIO();
  // A disk's I/O stops: its queued requests are parked until the matching
  // resume, which puts them back in the queue; the call returns once the
  // disk's I/O in progress has ended.
  void suspendIO(NsdServerDisk *sdP);
  void resumeIO(NsdServerDisk *sdP);
  // An I/O-error recovery of the disk begins: its I/O is suspended and
  // the call waits for another recovery of it to end; the resume ends it
  // and resumes the I/O.
  void suspendNsdRecovery(NsdServerDisk *sdP);
  void resumeNsdRecovery(NsdServerDisk *sdP);
  [[nodiscard]] Errno nsdLocalIO(const NsdId &id, int op, int diskNum, int64_t sector, int nBytes, Buffer *bufP,
                                 char *dataP, cxiXmem_t *xmemP, int bufOffset, int tag32, int64_t tag64);
  void nsdServerDump();
  // The counters for the performance monitor (NsdServerMonitor.h).
  NsdBxpmonInfo *pmonInfo(NsdBxpmonInfo *infoP);
  // What the events exporter shows of the served disk called `name`;
  // nothing changes when it is not served or the server is not started.
  void eeDiskInfo(const char *name, NsdEeDiskInfo *outP);
  // Clears the I/O statistics of every open served disk.
  void nsdStatsReset();

  // Service 16 handlers' bodies.
  [[nodiscard]] Errno queueRdwr(RpcContext *rctxP, char *dataP);
  [[nodiscard]] Errno handleGetInfo(RpcContext *rctxP, const NsdId &id);
  [[nodiscard]] Errno handleIOVerify(RpcContext *rctxP, char *dataP);
  // Whether `sender` may make `newActive` the NSD's active server.
  bool mayMoveActiveServer(const NsdServerDisk *sdP, NodeAddr sender, NodeAddr newActive) const;
  [[nodiscard]] Errno handleStartServer(RpcContext *rctxP, char *dataP);
  [[nodiscard]] Errno handleStopServer(RpcContext *rctxP, const NsdId &id);
  [[nodiscard]] Errno handleQueryServer(RpcContext *rctxP, const NsdId &id);
  [[nodiscard]] Errno handleFence(RpcContext *rctxP, char *dataP);

  // Counters and state, under the mutex.
  bool serverStarted = false;
  int nServerDisks = 0;
  int nThreads = 0;
  int startedThreads = 0;
  int desiredThreads = 0;
  int activeThreads = 0;
  int highestActive = 0;
  int curRequests = 0;
  int highestReq = 0;
  uint64_t totRequests = 0;
  int64_t nsdMemUse = 0;
  int64_t highMemUse = 0;
  int activeLocalIO = 0;
  int activeWaiters = 0;
  bool killRequested = false;
  int suspendCount = 0;
  bool reOpenRequested = false;
  bool reOpenInProgress = false;
  int osdRequests = 0;
  bool nsdJoinComplete = false;

 private:
  friend struct NsdWorker;
  static void workerBody(void *arg);
  void workerLoop();
  bool processRequest(NsdRequest *rP, NsdBuffer *bP);
  void reqDone(NsdServerDisk *sdP, NsdRequest *rP);
  NsdBuffer *getNsdBuff(int size);
  void freeNsdBuff(NsdBuffer *bP);
  void doReOpen();
  [[nodiscard]] Errno nopen(NsdServerDisk *sdP);
  void nclose(NsdServerDisk *sdP);
  [[nodiscard]] Errno sdoIO(NsdServerDisk *sdP, int op, int diskNum, int64_t sector, int nSectors, Buffer *bufP,
                            int bufType, char *dataP, cxiXmem_t *xmemP, int bufOffset, int ioFlags, int tag32,
                            int64_t tag64);
  [[nodiscard]] Errno reqSetActiveServer(NsdServerDisk *sdP, NodeAddr node, NsdServerDiskStatus status);
  [[nodiscard]] Errno verifyIO(NsdServerDisk *sdP, NodeAddr node, int64_t sector, int nBytes);
  [[nodiscard]] Errno ioErrorRecovery(NsdServerDisk *sdP, Errno err, int64_t sector, int nSectors);
  void adjustThreads();
  void printErrMsg(NsdServerDisk *sdP);
  void replyError(NsdRequest *rP, Errno err);
  static void enqueue(NsdRequest *headP, NsdRequest *rP);
  static void unlink(NsdRequest *rP);
  static bool queueEmpty(const NsdRequest *headP) { return headP->next == headP; }
  int wantedThreads() const;
  NodeAddr me(const NsdServerDisk *sdP) const;

  ThMutex mutex;
  ThCond reqCond;  // "NSD queue"
  ThCond thCond;   // "NSD server"
  NsdServerDisk *hashTable[10] = {};
  NsdServerDisk allDisks;  // sentinel
  NsdRequest reqQueue, suspQueue, activeQueue;  // sentinels
  NsdBuffer *availBufP = nullptr;
};

// The server of this daemon, null until nsdServerInit.
extern NsdServerState *theNsdServer;

// Registers service 16 and makes the daemon's server object.
[[nodiscard]] Errno nsdServerInit();
// The daemon's server started (19 before nsdServerInit, 12 when an
// allocation or a thread start fails), stopped (nothing when it is not
// started), and whether it runs.
[[nodiscard]] Errno nsdServerStart();
void nsdServerStop();
bool isNsdServerStarted();
// The I/O statistics of the disks the daemon's server serves cleared
// (nothing before nsdServerInit or while the server is not started).
void nsdStatsReset();

#endif
