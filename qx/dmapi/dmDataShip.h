// The DMAPI changes of a file in data-shipping mode, made by its metanode.
// While a run ships a file's data, only the file's metanode may lock it
// for a change: elsewhere the lock answers 254.  A changing call then
// sends itself whole to the node that holds the file's metanode token
// (message 22 of the DMAPI service: a sub-operation code, the call's
// record, the data behind it), which runs the same call with `shipped`
// set and sends back its answer; a metanode that moved, failed or no
// longer serves the file system sends the caller back to the lock.
#ifndef QX_DMAPI_DMDATASHIP_H
#define QX_DMAPI_DMDATASHIP_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/dmFileOp.h"
#include "qx/dmapi/shared/dmRecords.h"

struct RpcContext;

// The sub-operations: the numbers of the calls in the module's table.
enum dmShipCode : uint32_t
{
  dmShipGetAllocinfo = 9,
  dmShipSetDmattr = 58,  // set or (value length 0) remove a DM attribute
  dmShipSetEventlist = 59,
  dmShipSetFileattr = 60,
  dmShipSetRegion = 62,
};

// The head of every record: what names the call's session, token and file.
struct dmDShipHead
{
  dmWord64 sid;
  dmToken token;
  dmHandleRec handle;
};
static_assert(sizeof(dmDShipHead) == 48);
static_assert(offsetof(dmDShipHead, token) == 8);
static_assert(offsetof(dmDShipHead, handle) == 24);

// The value follows the record.
struct dmDShipSetdmattr
{
  dmDShipHead head;
  dmAttrName name;
  dmWord64 valueLen;
  uint32_t setCtime;
  int32_t context;  // the caller's operation context
};
static_assert(sizeof(dmDShipSetdmattr) == 72);
static_assert(offsetof(dmDShipSetdmattr, name) == 48);
static_assert(offsetof(dmDShipSetdmattr, valueLen) == 56);
static_assert(offsetof(dmDShipSetdmattr, setCtime) == 64);
static_assert(offsetof(dmDShipSetdmattr, context) == 68);

// The regions follow the record; the reply is the exact flag.
struct dmDShipSetregion
{
  dmDShipHead head;
  uint32_t nregions;
  int32_t context;
};
static_assert(sizeof(dmDShipSetregion) == 56);
static_assert(offsetof(dmDShipSetregion, nregions) == 48);
static_assert(offsetof(dmDShipSetregion, context) == 52);

struct dmDShipSetfeeventlist
{
  dmDShipHead head;
  uint32_t eventList;
  int32_t context;
};
static_assert(sizeof(dmDShipSetfeeventlist) == 56);
static_assert(offsetof(dmDShipSetfeeventlist, eventList) == 48);
static_assert(offsetof(dmDShipSetfeeventlist, context) == 52);

struct dmDShipSetfileattr
{
  dmDShipHead head;
  dmFileattr64 attr;
  uint32_t mask;
  int32_t context;
};
static_assert(sizeof(dmDShipSetfileattr) == 112);
static_assert(offsetof(dmDShipSetfileattr, attr) == 48);
static_assert(offsetof(dmDShipSetfileattr, mask) == 104);
static_assert(offsetof(dmDShipSetfileattr, context) == 108);

// No data follows; the reply is the offset to go on from, the number of
// extents and the extents.
struct dmDShipGetallocinfo
{
  dmDShipHead head;
  dmWord64 offset;
  uint32_t nelem;
  int32_t context;
};
static_assert(sizeof(dmDShipGetallocinfo) == 64);
static_assert(offsetof(dmDShipGetallocinfo, offset) == 48);
static_assert(offsetof(dmDShipGetallocinfo, nelem) == 56);
static_assert(offsetof(dmDShipGetallocinfo, context) == 60);

// The head of the allocation call's reply; count extents follow.
struct dmReplyDSGetallocinfo
{
  dmWord64 offset;
  uint32_t count;
};
static_assert(sizeof(dmReplyDSGetallocinfo) == 12);
static_assert(offsetof(dmReplyDSGetallocinfo, count) == 8);

// Where the allocation call's answer goes: the offset, up to nelem
// extents and their number.
struct dmShipAllocAnswer
{
  int64_t *offsetP;
  dmExtent *extentsP;
  uint32_t nelem;
  uint32_t *countP;
};

// A call as it goes to the metanode: its code, its record (head filled
// by dmShipHead, context by the sender) and the data behind it; for the
// allocation call where its answer goes.
struct dmShipCall
{
  uint32_t code;
  void *recP;
  uint32_t recLen;
  const void *dataP;
  uint32_t dataLen;
  const dmShipAllocAnswer *allocP = nullptr;
};

dmDShipHead dmShipHead(uint64_t sid, const dmToken &token, const dmHandleRec &h);

// The handle's file locked for a change of `kind` in `mode` (as
// dmFileOp::lock does), or the change made by the file's metanode.  With
// `*doneP` false the result is the lock's; with it true the call went to
// the metanode and the result is the metanode's answer (for a region call
// its exact flag in `*exactP`).  A call that came from another node
// (`shipped`) is never sent on: its lock's refusal is its answer.
[[nodiscard]] Errno dmLockOrShip(dmFileOp &f, const dmHandleRec &h, int kind, int mode, uint32_t shipped,
                                 const dmShipCall &call, uint32_t *exactP, bool *doneP);

// The handler of message 22 at the metanode: 248 when the sender failed
// since it sent the message; 22 for a record or data shorter than the
// call needs, an unknown code, or an operation context no call of this
// kind runs under; otherwise the call's answer.
[[nodiscard]] Errno dmHandleDataShipFunction(RpcContext *rctxP, char *dataP);

#endif
