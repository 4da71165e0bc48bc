// The NSD message service: service 16 of node messaging, version 1: its
// message types and results.  Integers travel in the sender's byte order
// and are swapped on receipt when the peer's order differs; NsdIds and IP
// addresses are byte strings, never swapped.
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
// The records and their converters are in NsdRecords.h.
#ifndef QX_NSD_NSDMSG_H
#define QX_NSD_NSDMSG_H

#include "qx/classes/basic/Errno.h"
#include "qx/nsd/NsdRecords.h"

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

#endif
