// The configuration repository server's core, shared by the daemon and the
// server program: the state built from the repository file
// "/var/brix/gen/bxsdrfs", the request handlers and the service of one
// connection.  The node named by field 8 of the file's header line is the
// primary server, the one named by field 9 the backup; every other node
// answers 132.
//
// The state is replaced as a whole by each accepted commit; requests read
// it under the state lock in read mode, a commit on the primary holds it in
// write mode, including the exchange with the backup.
#ifndef QX_ADMIN_SDRSERV_H
#define QX_ADMIN_SDRSERV_H

#include <stddef.h>
#include <stdint.h>

#include "qx/admin/sdrProto.h"

enum SdrRole
{
  SDR_ROLE_NONE = 1,
  SDR_ROLE_PRIMARY = 2,
  SDR_ROLE_BACKUP = 3,
};

struct serverState_t;
typedef int (*SdrHandler)(serverState_t *stateP, int sock, const char *data, uint32_t len);

struct serverState_t
{
  int role;
  char *primaryName;
  char *backupName;  // null when there is none
  int generation;
  char *field6;
  char *replyBuf;    // object and NUL, then the file and NUL (roles 2 and 3)
  size_t objLen;     // NULs included
  size_t fileLen;
  SdrHandler handlers[4];
};

// Lock callbacks (mode 0 read, 1 write) and the print callback.
typedef void (*SdrLockFn)(int mode);
typedef int (*SdrPrintFn)(const char *format, ...);

extern serverState_t *globStateP;
extern int portNum;
extern int connTimeout;  // milliseconds

// Where the repository and node files are; tests point them elsewhere.
extern const char *sdrfsPath;        // "/var/brix/gen/bxsdrfs"
extern const char *nodeDataPath;     // "/var/brix/gen/brixNodeData"

const int SDR_HEADER_MAX = 1024;
const int SDR_HOSTNAME_MAX = 79;

// Reads the repository and installs the first state: 0 or an error code.
int initSdrServ(SdrLockFn lockFn, SdrLockFn unlockFn, SdrPrintFn printFn, int port, int timeoutMs);
void termSdrServ();
// Reads one request from the socket and answers it.
void handleRpcReq(int sock);

int handlerGetObj(serverState_t *stateP, int sock, const char *data, uint32_t len);
int handlerGetObjSdr(serverState_t *stateP, int sock, const char *data, uint32_t len);
int handlerSetObj(serverState_t *stateP, int sock, const char *data, uint32_t len);
int handlerSetObjSingle(serverState_t *stateP, int sock, const char *data, uint32_t len);
int handlerErrNotServer(serverState_t *stateP, int sock, const char *data, uint32_t len);

// The whole file with a NUL added (malloc): 0, 138 or 142.
int readSdrfs(char **textPP, size_t *lenP);
// A state from the file text (not kept): 0 or an error code.
int constructSdrfsState(const char *fileText, serverState_t **statePP);
// The header line, without its newline: 0 or 140.
int getSdrfsHeaderLine(const char *text, char *buf, size_t size);
int checkSdrfsFormat(const char *headerLine);
// Field n (from 0) of a colon-separated text: 0, or -1 when it has fewer
// fields or the field does not fit.
int getSdrfsField(const char *text, char *buf, size_t size, int n);
// 1 when both names resolve to the same official name, 0 when not; -1
// with 136 in *errP when a lookup fails.
int isSameHost(const char *a, const char *b, int *errP);
// Field 7 of the node data file: 0, 137 or 140.
int getLocalHostname(char *buf, size_t size);
void freeServerState(serverState_t *stateP);
void logCommError(int sock, int err);

#endif
