// STAND-IN until the NSD client exists: `NsdClientDisk` and `nsdOpen` /
// `nsdClose` with the operations the disk object and its scheduler use.
// Each operation goes through a table of functions that tests replace with
// a fake server; by default no NSD is known ("Global NSD disk, %s, not
// found." is the client's, so nothing is printed here) and transfers fail.
#ifndef QX_DISK_NSDCLIENTSTANDIN_H
#define QX_DISK_NSDCLIENTSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class Buffer;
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

  int getFenceType() const { return fenceType; }
  const char *getLocalDevName() const { return localDevName; }
  const char *getLocalDevType() const { return localDevType; }
  int getPriServerDefined() const { return priServerDefined; }
};

struct NsdClientOps
{
  // Finds the NSD named `name`: 0 and a client in *clientPP, or an error.
  Errno (*nsdOpen)(const char *name, int wantLocal, NsdClientDisk **clientPP);
  void (*nsdClose)(NsdClientDisk *clientP);
  // One transfer through a server: 0 or an error; *serverP the server used.
  Errno (*nsdDoIO)(NsdClientDisk *clientP, int op, int diskNum, int64_t sector, int nBytes,
                   Buffer *bufP, char *dataP, uint32_t xmem, int bufOffset, int tag32,
                   int64_t tag64, uint32_t *serverP);
  // The geometry through a server.
  Errno (*getNsdInfo)(NsdClientDisk *clientP, int waitForServer, int64_t *totalSectorsP,
                      int64_t *startPhysicalSectorP, int *sectorSizeP);
};

inline Errno nsdOpenNone(const char *, int, NsdClientDisk **) { return 19; }
inline void nsdCloseNone(NsdClientDisk *) {}
inline Errno nsdDoIONone(NsdClientDisk *, int, int, int64_t, int, Buffer *, char *, uint32_t, int, int,
                         int64_t, uint32_t *serverP)
{
  *serverP = 0xFFFFFFFFu;
  return 5;
}
inline Errno getNsdInfoNone(NsdClientDisk *, int, int64_t *, int64_t *, int *) { return 19; }

inline NsdClientOps nsdClientOps = {nsdOpenNone, nsdCloseNone, nsdDoIONone, getNsdInfoNone};

#endif
