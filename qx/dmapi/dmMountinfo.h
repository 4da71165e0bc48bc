// Mount information asked from a node that does not mount the file
// system: the calling node sends the request to the session manager (the
// cluster manager, service-14 type 19), which asks the file system's
// manager (type 20); the manager counts the mounting nodes and builds the
// mount record (mode 8: mounted at other nodes).
//
// Reply of types 19 and 20: 0 the record's length (64-bit, also when the
// record was not built), 8 the number of mounting nodes (32-bit), 12 the
// record, present only when its length does not exceed the requested
// buffer length; in the sender's byte order.
#ifndef QX_DMAPI_DMMOUNTINFO_H
#define QX_DMAPI_DMMOUNTINFO_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class ClusterConfiguration;
class StripeGroup;
struct RpcContext;

// The fixed part of the reply of types 19 and 20.
struct dmMountinfoReply
{
  dmWord64 neededLen;
  int32_t numMountNodes;
};
static_assert(sizeof(dmMountinfoReply) == 12);
static_assert(offsetof(dmMountinfoReply, numMountNodes) == 8);

// The largest record a request is answered with: three handles, a mount
// point path and a device name take far less.
const uint32_t DM_MOUNTINFO_MAX = 64u << 10;

// At the manager: the record of the file system (mode 8, the file system
// handle, no covered-directory or root handle, the mount point and
// "/dev/" with the device name) into `buf` when it fits `bufLen`; its
// length into *lenP in every case.
void dmBuildMountRecord(StripeGroup *sgP, uint8_t *buf, uint64_t bufLen, uint32_t *lenP);

// The record's header words converted for a peer of the other byte order
// (the handles and names are bytes); false for a record whose parts do not
// lie inside its `len` bytes.
bool dmConvertMountRecord(uint8_t *rec, uint32_t len, bool swap);

// The session manager's handler of type 19.
[[nodiscard]] Errno dmHandleCcGetMountinfo(RpcContext *rctxP, ClusterConfiguration *ccP, const char *dataP);

// At the calling node: the record's length and the number of mounting
// nodes; the record into `buf` when buflen is not 0 and at least the
// length.
[[nodiscard]] Errno PVXdmGetMountinfo(const dmHandleRec &fsHandle, uint64_t buflen, char *buf, uint64_t *lenP,
                                      uint32_t *countP);
// Puts the handlers of requests 63 (is the file system mounted here) and
// 95 behind their mailboxes.
void dmRegisterMountinfoRequest();

#endif
