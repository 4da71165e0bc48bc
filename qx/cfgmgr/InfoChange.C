// The info-change message's records: built by the cluster manager,
// checked and applied by the other nodes.
#include "qx/cfgmgr/InfoChange.h"

#include <string.h>

#include <new>

#include "qx/cfgmgr/ClusterInfo.h"

namespace {

uint32_t roundUp4(size_t n)
{
  return static_cast<uint32_t>((n + 3) & ~size_t(3));
}

uint32_t word(const uint8_t *p, bool swap)
{
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return swap ? __builtin_bswap32(w) : w;
}

// One checked record's view.
struct RecordView
{
  uint32_t len;
  uint64_t id;
  int32_t port;
  const char *nameP;
  const char *listP;
};

// The record at `p` with `left` bytes of the message from it on.
Errno viewRecord(const uint8_t *p, uint32_t left, bool swap, RecordView *vP)
{
  if (left < INFO_CHANGE_MIN_RECORD)
    return E_INVAL;
  vP->len = word(p, swap);
  if (vP->len < INFO_CHANGE_MIN_RECORD || vP->len > left || vP->len % 4 != 0)
    return E_INVAL;
  vP->id = uint64_t(word(p + 4, swap)) << 32 | word(p + 8, swap);
  vP->port = static_cast<int32_t>(word(p + 12, swap));
  const char *text = reinterpret_cast<const char *>(p + sizeof(InfoChangeRecordHead));
  size_t room = vP->len - sizeof(InfoChangeRecordHead);
  const void *nameEnd = memchr(text, '\0', room);
  if (nameEnd == nullptr)
    return E_INVAL;
  size_t nameLen = size_t(static_cast<const char *>(nameEnd) - text);
  if (nameLen == 0 || memchr(text + nameLen + 1, '\0', room - nameLen - 1) == nullptr)
    return E_INVAL;
  vP->nameP = text;
  vP->listP = text + nameLen + 1;
  return E_OK;
}

}  // namespace

Errno infoChangeBuild(const ClusterInfo *headP, uint8_t **bufP, uint32_t *lenP)
{
  size_t total = 0;
  for (const ClusterInfo *c = headP; c != nullptr; c = c->nextP)
  {
    if (c->clusterNameP == nullptr)
      return E_INVAL;
    size_t list = c->cipherListP != nullptr ? strlen(c->cipherListP) : 0;
    total += roundUp4(sizeof(InfoChangeRecordHead) + strlen(c->clusterNameP) + 1 + list + 1);
  }
  auto *buf = new (std::nothrow) uint8_t[total > 0 ? total : 1]();
  if (buf == nullptr)
    return E_NOMEM;
  uint8_t *p = buf;
  for (const ClusterInfo *c = headP; c != nullptr; c = c->nextP)
  {
    const char *list = c->cipherListP != nullptr ? c->cipherListP : "";
    size_t nameLen = strlen(c->clusterNameP), listLen = strlen(list);
    InfoChangeRecordHead h = {roundUp4(sizeof h + nameLen + 1 + listLen + 1), uint32_t(c->clusterId >> 32),
                              uint32_t(c->clusterId), c->tcpPort};
    memcpy(p, &h, sizeof h);
    memcpy(p + sizeof h, c->clusterNameP, nameLen + 1);
    memcpy(p + sizeof h + nameLen + 1, list, listLen + 1);
    p += h.recordLen;
  }
  *bufP = buf;
  *lenP = static_cast<uint32_t>(total);
  return E_OK;
}

Errno infoChangeApply(const uint8_t *dataP, uint32_t len, bool swap, ClusterInfoList *listP)
{
  if (dataP == nullptr || len < 4)
    return E_INVAL;
  uint32_t total = word(dataP, swap);
  if (total > len - 4)
    return E_INVAL;
  // Every record is checked before any is used.
  const uint8_t *records = dataP + 4;
  for (uint32_t off = 0; off < total;)
  {
    RecordView v;
    Errno e = viewRecord(records + off, total - off, swap, &v);
    if (e != E_OK)
      return e;
    off += v.len;
  }
  for (uint32_t off = 0; off < total;)
  {
    RecordView v;
    (void)viewRecord(records + off, total - off, swap, &v);
    Errno e = listP->update(v.nameP, v.id, v.port, -1, 0, nullptr, -1, 0, nullptr,
                            *v.listP != '\0' ? v.listP : nullptr);
    if (e != E_OK)
      return e;
    off += v.len;
  }
  return E_OK;
}
