#include "qx/nsd/NsdPackedRecord.h"

#include <string.h>

#include "qx/nsd/NsdRecords.h"

namespace {

// One field: blanks skipped, then up to the next separator.
const char *takeField(const char *p, char *out, int room, bool *okP)
{
  while (*p == ' ')
    p++;
  int n = 0;
  while (*p != '\0' && *p != ':' && *p != '\t' && *p != '\n')
  {
    if (n + 1 >= room)
      *okP = false;
    else
      out[n++] = *p;
    p++;
  }
  out[n] = '\0';
  if (*p != '\0')
    p++;
  return p;
}

}  // namespace

int nsdPackRecord(char *outP, int room, const char *text, int nServers, const uint32_t *serverIps)
{
  int textLen = static_cast<int>(strlen(text));
  if (nServers < 0 || nServers > 2)
    return 0;
  int len = nsdPackedLen(textLen, nServers);
  if (len > NSD_PACKED_MAX || len > room)
    return 0;
  memset(outP, 0, static_cast<size_t>(len));
  rpc_nsdRpcInfo head{len, textLen, NSD_PACKED_SERVER * nServers};
  memcpy(outP, &head, sizeof head);
  char *p = outP + NSD_PACKED_HEADER;
  for (int i = 0; i < nServers; i++, p += NSD_PACKED_SERVER)
  {
    rpc_server srv{NSD_PACKED_SERVER, serverIps[i]};
    memcpy(p, &srv, sizeof srv);
  }
  memcpy(p, text, static_cast<size_t>(textLen));
  return len;
}

int nsdUnpackRecord(const char *bufP, int len, bool otherByteOrder, NsdPackedInfo *outP)
{
  rpc_nsdRpcInfo head;
  if (rpc_nsdRpcInfo::cnvmsg(bufP, len, otherByteOrder, &head) != E_OK)
    return 0;
  uint32_t recordLen = static_cast<uint32_t>(head.recordLen);
  uint32_t textLen = static_cast<uint32_t>(head.nsdNameLen);
  uint32_t serverListLen = static_cast<uint32_t>(head.serverListLen);
  if (recordLen < NSD_PACKED_HEADER || recordLen > static_cast<uint32_t>(len) || recordLen > NSD_PACKED_MAX)
    return 0;
  if (serverListLen % NSD_PACKED_SERVER != 0 || serverListLen > 2 * NSD_PACKED_SERVER)
    return 0;
  // Text and its NUL inside the record.
  if (textLen >= NSD_PACKED_MAX || NSD_PACKED_HEADER + serverListLen + textLen + 1 > recordLen)
    return 0;
  outP->nServers = static_cast<int>(serverListLen / NSD_PACKED_SERVER);
  const char *p = bufP + NSD_PACKED_HEADER;
  for (int i = 0; i < outP->nServers; i++, p += NSD_PACKED_SERVER)
  {
    rpc_server srv;
    if (rpc_server::cnvmsg(p, static_cast<int>(bufP + recordLen - p), otherByteOrder, &srv) != E_OK ||
        srv.entryLen != NSD_PACKED_SERVER)
      return 0;
    outP->serverIps[i] = srv.commAddr;
  }
  memcpy(outP->text, p, textLen);
  outP->text[textLen] = '\0';
  return static_cast<int>(recordLen);
}

bool nsdSplitText(const char *text, char *name, int nameRoom, char *id, int idRoom, char *type, int typeRoom)
{
  bool ok = true;
  const char *p = takeField(text, name, nameRoom, &ok);
  p = takeField(p, id, idRoom, &ok);
  takeField(p, type, typeRoom, &ok);
  return ok && name[0] != '\0' && id[0] != '\0' && type[0] != '\0';
}
