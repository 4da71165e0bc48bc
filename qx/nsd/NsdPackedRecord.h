// One NSD definition as it travels to another cluster (inside file system
// manager messages).  All integers in the sender's byte order; the
// receiver converts them when the sender's order differs.
//
//    0 4 recordLen      12 + serverListLen + ((textLen + 5) rounded down
//                       to a multiple of 4)
//    4 4 nsdNameLen     textLen: the text's length without its NUL
//    8 4 serverListLen  8 × the number of servers
//   12 8 per server     entryLen (4 bytes, 8), the server's IP address (4
//                       bytes, network order, never converted; all ones
//                       for a node not in the sender's configuration)
//   12 + serverListLen  text: name ":" 16 hex id digits ":" device type,
//                       a NUL, then 1 to 4 pad bytes of no meaning
#ifndef QX_NSD_NSDPACKEDRECORD_H
#define QX_NSD_NSDPACKEDRECORD_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

#include "qx/nsd/NsdRecords.h"

// The head and one server entry (rpc_nsdRpcInfo, rpc_server).
const int NSD_PACKED_HEADER = rpc_nsdRpcInfo::MinLen;
const int NSD_PACKED_SERVER = rpc_server::MinLen;
// Longest record this system builds or accepts (name, id, type, two
// servers and the padding fit with room to spare).
const int NSD_PACKED_MAX = 512;

struct NsdPackedInfo
{
  char text[NSD_PACKED_MAX];  // NUL-terminated
  int nServers = 0;
  uint32_t serverIps[2] = {};  // network order as carried
};

// The record's length for a text of textLen characters and n servers.
inline int nsdPackedLen(int textLen, int nServers)
{
  return NSD_PACKED_HEADER + NSD_PACKED_SERVER * nServers + ((textLen + 5) & ~3);
}

// Writes one record in this machine's byte order: its length, or 0 when it
// does not fit into `room` or the text is too long.
int nsdPackRecord(char *outP, int room, const char *text, int nServers, const uint32_t *serverIps);

// Reads the record at bufP (len bytes left): its recordLen, or 0 when it
// is not a well-formed record (a recordLen below the header, above the
// bytes left or above NSD_PACKED_MAX, a server list that is not whole
// entries or has more than two, a text that does not fit, an entryLen
// other than 8).
int nsdUnpackRecord(const char *bufP, int len, bool otherByteOrder, NsdPackedInfo *outP);

// Splits a record's text into name, id text and device type at colons,
// tabs or newlines (blanks before a field skipped): false when one of the
// three is missing or does not fit its buffer.
bool nsdSplitText(const char *text, char *name, int nameRoom, char *id, int idRoom, char *type, int typeRoom);

#endif
