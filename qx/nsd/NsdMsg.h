// The NSD message service: service 16 of node messaging, version 1.  Its
// records, each with one explicit encoder and one decoder; integers travel
// in the sender's byte order and are swapped on receipt when the peer's
// order differs.  NsdIds and IP addresses are byte strings, never swapped.
//
// Types (request record → reply on success):
//   0 read         rdwr (40 bytes)                  → the nBytes read
//   1 write        rdwr; the data stays with the    → empty
//                  sender, fetched with qxcGetData
//   2 getInfo      nsdId (8)                        → diskInfo (24)
//   3 IOVerify     ioVerify (20)                    → empty
//   4 startServer  nsdId, NodeAddr (12)             → empty
//   5 stopServer   nsdId (8)                        → empty
//   6 queryServer  nsdId (8)                        → NodeAddr (4)
//   7 unfence      nsdId, NodeAddr (12)             → empty
//   8 fence        n, n nsdIds, m, m NodeAddrs      → n, n Errnos
//
// rdwr:      0 nsdId  8 u64 sector  16 u32 nBytes  20 i32 diskNum
//           24 i32 bufType  28 i32 tag32  32 i64 tag64
// ioVerify:  0 nsdId  8 i64 sector  16 i32 nBytes
// diskInfo:  0 i64 totalSectors  8 i64 startPhysicalSector
//           16 i32 sectorSize  20 4 bytes padding (zero, not read)
//
// A record shorter than its minimum is not processed (the decoders say
// false); counts are checked against the bytes received.
#ifndef QX_NSD_NSDMSG_H
#define QX_NSD_NSDMSG_H

#include <stdint.h>

#include <vector>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/nsd/NsdId.h"

struct NodeChar;

const int NSD_SERVICE = 16;
const int NSD_VERSION = 1;

enum NsdMsgType
{
  nsdMsgRead = 0,
  nsdMsgWrite = 1,
  nsdMsgGetInfo = 2,
  nsdMsgIOVerify = 3,
  nsdMsgStartServer = 4,
  nsdMsgStopServer = 5,
  nsdMsgQueryServer = 6,
  nsdMsgUnfenceServer = 7,
  nsdMsgFence = 8,
  nsdMsgTypeCount = 9,
};
const char *nsdMsgTypeName(int type);

// Results of the service.
const Errno E_NSD_NOT_ACTIVE = 311;  // not the NSD's active server
const Errno E_NSD_FOREIGN = 315;     // arrived in another cluster's context
const Errno E_NSD_WEXD_FENCE = 109;  // virtual-shared-disk fencing not available
const Errno E_NSD_SHORT_INFO = 705;  // a getInfo reply shorter than its record
const Errno E_NSD_REPLY_LATER = 306;

const int NSD_RDWR_LEN = 40;
const int NSD_IOVERIFY_LEN = 20;
const int NSD_IDADDR_LEN = 12;
const int NSD_ID_LEN = 8;
const int NSD_DISKINFO_LEN = 24;
const int NSD_NODEADDR_LEN = 4;
const int NSD_FENCE_MIN = 8;
const int NSD_FENCE_REPLY_MIN = 4;

struct NsdRdwr
{
  NsdId nsdId;
  uint64_t sector = 0;
  uint32_t nBytes = 0;
  int32_t diskNum = 0;
  int32_t bufType = 0;
  int32_t tag32 = -1;
  int64_t tag64 = 0;
};

struct NsdIOVerify
{
  NsdId nsdId;
  int64_t sector = 0;
  int32_t nBytes = 0;
};

struct NsdIdAddr
{
  NsdId nsdId;
  NodeAddr node;
};

struct NsdDiskInfo
{
  int64_t totalSectors = 0;
  int64_t startPhysicalSector = 0;
  int32_t sectorSize = 0;
};

struct NsdFence
{
  std::vector<NsdId> ids;
  std::vector<NodeAddr> unfenceNodes;
};

// Encoders write this machine's byte order into `out` (the record's length
// at least) and return the length written.
int nsdEncodeRdwr(const NsdRdwr &r, char *out);
int nsdEncodeIOVerify(const NsdIOVerify &r, char *out);
int nsdEncodeIdAddr(const NsdIdAddr &r, char *out);
int nsdEncodeDiskInfo(const NsdDiskInfo &r, char *out);
int nsdEncodeNodeAddr(NodeAddr a, char *out);
// Variable records into a vector.
void nsdEncodeFence(const NsdFence &r, std::vector<char> *out);
void nsdEncodeFenceReply(const std::vector<Errno> &errs, std::vector<char> *out);

// Decoders: false when `len` is below the record's minimum or a count does
// not fit the bytes received; `swap` when the sender's byte order differs.
bool nsdDecodeRdwr(const char *p, int len, bool swap, NsdRdwr *r);
// Whether a decoded read or write is one the server can queue: a length
// of whole 512-byte units up to `maxBytes`, a sector that fits the disk
// layer's signed numbers, and a buffer type the disk scheduler counts
// (the request carries it to the disk as it came).  A request that fails
// is answered 22 and never queued, so none can stay at the queue's head.
bool nsdRdwrServable(const NsdRdwr &r, uint32_t maxBytes);
bool nsdDecodeIOVerify(const char *p, int len, bool swap, NsdIOVerify *r);
bool nsdDecodeIdAddr(const char *p, int len, bool swap, NsdIdAddr *r);
bool nsdDecodeId(const char *p, int len, NsdId *id);
bool nsdDecodeDiskInfo(const char *p, int len, bool swap, NsdDiskInfo *r);
bool nsdDecodeNodeAddr(const char *p, int len, bool swap, NodeAddr *a);
bool nsdDecodeFence(const char *p, int len, bool swap, NsdFence *r);
bool nsdDecodeFenceReply(const char *p, int len, bool swap, std::vector<Errno> *errs);

// The receiver's number for the peer's cluster in the top byte of an
// address from that peer; reserved values (0xFF800000 and above) stay.
NodeAddr nsdFixClusterIdx(NodeAddr a, const NodeChar *ncP);

#endif
