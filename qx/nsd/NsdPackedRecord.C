#include "qx/nsd/NsdPackedRecord.h"

#include <string.h>

#include "qx/nsd/nsdFields.h"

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
  nsdPut32(outP, static_cast<uint32_t>(len));
  nsdPut32(outP + 4, static_cast<uint32_t>(textLen));
  nsdPut32(outP + 8, static_cast<uint32_t>(NSD_PACKED_SERVER * nServers));
  char *p = outP + NSD_PACKED_HEADER;
  for (int i = 0; i < nServers; i++, p += NSD_PACKED_SERVER)
  {
    nsdPut32(p, NSD_PACKED_SERVER);
    memcpy(p + 4, &serverIps[i], 4);
  }
  memcpy(p, text, static_cast<size_t>(textLen));
  return len;
}

int nsdUnpackRecord(const char *bufP, int len, bool otherByteOrder, NsdPackedInfo *outP)
{
  if (bufP == nullptr || len < NSD_PACKED_HEADER)
    return 0;
  uint32_t recordLen = nsdGet32(bufP, otherByteOrder);
  uint32_t textLen = nsdGet32(bufP + 4, otherByteOrder);
  uint32_t serverListLen = nsdGet32(bufP + 8, otherByteOrder);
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
    if (nsdGet32(p, otherByteOrder) != NSD_PACKED_SERVER)
      return 0;
    memcpy(&outP->serverIps[i], p + 4, 4);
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
