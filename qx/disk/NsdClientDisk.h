// The NSD client as the disk layer reaches it: `NsdClientDisk`, one per
// opened NSD, and the table of calls through which the disk object and its
// scheduler open an NSD, send transfers and ask for its geometry, and the
// disk descriptor lists ask whether a disk name is an NSD.  The
// NSD layer (qx/nsd) fills the table in when it starts; until then no NSD
// is known ("Global NSD disk, %s, not found." is the client's, so nothing
// is printed here) and transfers fail.  The disk layer's tests replace the
// table with a fake server.
//
// The words below the table entry are what the disk layer reads of the
// client: they are set when the client is made and kept current by it.
#ifndef QX_DISK_NSDCLIENTDISK_H
#define QX_DISK_NSDCLIENTDISK_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class Buffer;
class ClusterConfiguration;
class NsdDiskConfig;
class StripeGroup;

class NsdClientDisk
{
 public:
  int32_t fenceType = 2;       // FT of the NSD
  int32_t localServer = 0;     // this node reaches the device itself
  int32_t sameSubnet = 0;      // the current server is on this node's subnet
  int32_t priServerDefined = -1;
  int32_t amIDefinedServer = 0;
  int32_t nServers = 0;
  int32_t lastUsedServer = -1;
  uint8_t nsdId[8] = {};
  char localDevName[256] = {};
  char localDevType[16] = {};  // "file", "wexd", ...
  void *testP = nullptr;       // the fake server's own state
  NsdClientDisk *nextP = nullptr;       // list of all clients (NSD client mutex)
  NsdDiskConfig *configP = nullptr;     // the NSD's table entry, held while open

  int getFenceType() const { return fenceType; }
  const char *getLocalDevName() const { return localDevName; }
  const char *getLocalDevType() const { return localDevType; }
  int getPriServerDefined() const { return priServerDefined; }
};

struct NsdClientOps
{
  // Finds the NSD named `name` of cluster `ccP` (null: the local one): 0
  // and a client in *clientPP, or an error.
  Errno (*nsdOpen)(ClusterConfiguration *ccP, const char *name, int wantLocal, NsdClientDisk **clientPP);
  void (*nsdClose)(NsdClientDisk *clientP);
  // One transfer through a server: 0 or an error; *serverP the server used.
  Errno (*nsdDoIO)(NsdClientDisk *clientP, int op, int diskNum, int64_t sector, int nBytes,
                   Buffer *bufP, char *dataP, uint32_t xmem, int bufOffset, int tag32,
                   int64_t tag64, uint32_t *serverP);
  // The geometry through a server.
  Errno (*getNsdInfo)(NsdClientDisk *clientP, int waitForServer, int64_t *totalSectorsP,
                      int64_t *startPhysicalSectorP, int *sectorSizeP);
  // Whether the local cluster's NSD table knows an NSD of that name.
  bool (*nsdLookup)(const char *name);
  // The NSD table's configuration lock, held while a panicked file
  // system's disks close, so that no reload of the table runs meanwhile
  // (null without the NSD layer: nothing to hold).
  void (*lockConfig)() = nullptr;
  void (*unlockConfig)() = nullptr;
  // The client's lines of the disk's display (null without the NSD
  // layer: nothing printed).
  void (*ncDump)(const NsdClientDisk *clientP) = nullptr;
};

[[nodiscard]] inline Errno nsdOpenNone(ClusterConfiguration *, const char *, int, NsdClientDisk **) { return 19; }
inline void nsdCloseNone(NsdClientDisk *) {}
[[nodiscard]] inline Errno nsdDoIONone(NsdClientDisk *, int, int, int64_t, int, Buffer *, char *, uint32_t, int, int,
                         int64_t, uint32_t *serverP)
{
  *serverP = 0xFFFFFFFFu;
  return 5;
}
[[nodiscard]] inline Errno getNsdInfoNone(NsdClientDisk *, int, int64_t *, int64_t *, int *) { return 19; }
inline bool nsdLookupNone(const char *) { return false; }

inline NsdClientOps nsdClientOps = {nsdOpenNone, nsdCloseNone, nsdDoIONone, getNsdInfoNone, nsdLookupNone};

#endif
