// The table of network shared disks this node knows: per NSD its name,
// NSD id, at most two servers (primary first), the cluster that owns it,
// the type of device it sits on and, once found, the local device that
// carries it here.  The local cluster's entries come from the
// administration program ("bxcommon getNsdData"); other clusters' arrive
// as packed records (NsdRecords.h) when one of their file systems is
// mounted.
//
// All reads and changes of the table happen under the configuration lock,
// a flag (not a mutex) so that it may be held while an external program
// runs.  Lock order: the configuration lock before the NSD server's mutex;
// nsdConfigMutex is taken only briefly, inside the configuration lock.
//
// An entry that an open NSD client refers to stays alive after a reload
// drops it from the table (`clientHold`/`clientRelease`); the last release
// frees it.
#ifndef QX_NSD_NSDDISKCONFIG_H
#define QX_NSD_NSDDISKCONFIG_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/nsd/NsdId.h"

class ClusterConfiguration;
struct LocalDisk;

// Fence types (the disk's FT).
const int NSD_FT_WEXD = 0;
const int NSD_FT_DLEASE = 2;

// The longest NSD name accepted, without its NUL.
const int NSD_MAX_NAME = 200;

// Whether a node is up in the cluster as this node sees it (false without
// a cluster or for a reserved address): the test the NSD client, server
// and server lists make before they choose or trust a node.
bool nsdNodeUp(ClusterConfiguration *ccP, NodeAddr a);

class NsdDiskConfig
{
 public:
  // The entry constructor: name, id, cluster, server
  // text (up to two names or addresses separated by colons, tabs or
  // newlines), device type.  *errP: 0, 12, 22 for a bad name, or the
  // error of an unknown server.
  NsdDiskConfig(const char *nameP, const NsdId &id, ClusterConfiguration *ccP, const char *serverText,
                const char *devType, Errno *errP);
  ~NsdDiskConfig();
  NsdDiskConfig(const NsdDiskConfig &) = delete;
  NsdDiskConfig &operator=(const NsdDiskConfig &) = delete;

  char *name = nullptr;
  NsdId nsdId;
  int nServers = 0;
  NodeAddr servers[2];
  ClusterConfiguration *clusterP = nullptr;
  char *localDevNameP = nullptr;
  NsdDiskConfig *nextP = nullptr;
  char ldevType[12] = {};
  int fenceType = NSD_FT_DLEASE;
  // Open clients referring to this entry (under nsdConfigMutex), and
  // whether it has left the table.
  int clientCount = 0;
  bool unlinked = false;

  // ---- Class state and the configuration lock
  static void classInit();
  static void classTerm();
  static void acquireConfigLock();
  static void releaseConfigLock();

  // Runs the configuration program and builds a list (not linked in).
  [[nodiscard]] static Errno loadConfig(NsdDiskConfig **listPP);
  // At start: loads the table; *servesP set when this node serves any.
  [[nodiscard]] static Errno readConfig(int *servesP);
  // Reloads and merges into the table, adding and removing served disks.
  [[nodiscard]] static Errno reReadConfig();
  // Merges a list into the table (the cluster is not used): 22 for an
  // empty list.
  [[nodiscard]] static Errno mergeConfig(ClusterConfiguration *ccP, NsdDiskConfig *listP);
  // Unpacks another cluster's packed records and merges them: 0, 12, or 22
  // for records that do not decode (what decoded before them is kept).
  [[nodiscard]] static Errno mergeRemoteNsdConfig(ClusterConfiguration *ccP, bool otherByteOrder,
                                                  const char *bufP, int len);
  static void changeAddr(ClusterConfiguration *ccP, NodeAddr oldAddr, NodeAddr newAddr);
  // The first entry of that cluster and name, or null.  The pointer stays
  // valid while the caller holds the lock or a client hold.
  static NsdDiskConfig *nsdLookup(ClusterConfiguration *ccP, const char *nameP);
  // Whether the local cluster has an NSD of that name (the disk
  // descriptor lists' question, through the disk layer's table of calls).
  static bool isLocalNsd(const char *nameP);
  // nsdLookup and a client hold in one step under the lock.
  static NsdDiskConfig *lookupAndHold(ClusterConfiguration *ccP, const char *nameP);
  void clientHold();
  // Drops a hold; the last hold of an entry no longer in the table frees it.
  void clientRelease();

  bool isThisNodeAServer(NodeAddr addr) const;
  // This node's address in the entry's cluster.
  NodeAddr thisNode() const;
  NodeAddr findNextServer() const;
  [[nodiscard]] Errno isServerIsUpNow() const;
  // 1 when every server failed, with the latest failure in *timeP (never
  // when a server is up).
  int findMostRecentLastFailedServerTime(HiResTime *timeP) const;

  // Packs this entry (NsdRecords.h); *lenP the bytes written, 0 when
  // `room` is too small.
  void packNsdInfoForRpc(char *outP, int room, int *lenP) const;
  // The packed entry of the NSD `name` of cluster ccP (packNsdInfoForRpc)
  // into outP: its length, 0 when the table has no such entry or `room`
  // is too small.  Under the table's lock.
  static int packedNsdInfo(const ClusterConfiguration *ccP, const char *name, char *outP, int room);
  static NsdDiskConfig *nonatomicGetStartOfList() { return nsdTabHeadP; }

  void cfgDump() const;
  static void cfgAllDump();

  // ---- Local device search (LocalDisk.h)
  static void beginOpen();
  static void endOpen();
  [[nodiscard]] static Errno getLocalDiskInfo();
  [[nodiscard]] Errno setLocalDevName(int refresh);

  // Class state.
  static NsdDiskConfig *nsdTabHeadP;
  static bool configLocked;
  static bool startingServer;
  static LocalDisk *ldisksP;
  static bool ldisksValid;
  static int nBegin;

 private:
  static void freeList(NsdDiskConfig *listP);
  // Unlinks from the table (lock held) and frees unless clients hold it.
  static void dropEntry(NsdDiskConfig *eP);
};

// What the table asks of the NSD server when its served disks change.
// The server fills these in when it registers; until then no server runs.
struct NsdServerCalls
{
  bool (*isStarted)();
  Errno (*addServerDisk)(NsdDiskConfig *eP);
  void (*removeServerDisk)(NsdDiskConfig *eP);
  Errno (*start)();
  void (*reOpenServerDisks)(int bits);
};
extern NsdServerCalls nsdServerCalls;


#endif
