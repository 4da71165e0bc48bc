// No library calls: the module links this too.
#include "qx/dmapi/shared/dmFileHandle.h"

const dmHandleRec dmGlobalFileHandle = {{{0, 0}}, {0, 0}, 0xFFFFFFFF, 0};
const dmHandleRec dmInvalidFileHandle = {{{0, 0}}, {0xFFFFFFFF, 0xFFFFFFFF}, 0xFFFFFFFF, 0};

namespace {

// The export forms are defined byte by byte, whatever the host's order.
void putBe32(uint8_t *p, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    p[i] = (uint8_t)(v >> (24 - 8 * i));
}

uint32_t getBe32(const uint8_t *p)
{
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The held words' bytes, as they lie in memory, reversed or not.
void putBytes(uint8_t *p, const void *src, int n, bool reversed)
{
  const uint8_t *s = static_cast<const uint8_t *>(src);
  for (int i = 0; i < n; i++)
    p[i] = reversed ? s[n - 1 - i] : s[i];
}

void getBytes(void *dst, const uint8_t *p, int n, bool reversed)
{
  uint8_t *d = static_cast<uint8_t *>(dst);
  for (int i = 0; i < n; i++)
    d[i] = reversed ? p[n - 1 - i] : p[i];
}

}  // namespace

bool dmSameHandle(const dmHandleRec &a, const dmHandleRec &b)
{
  return a.fsId.word[0] == b.fsId.word[0] && a.fsId.word[1] == b.fsId.word[1] &&
         a.inode.get() == b.inode.get() && a.generation == b.generation;
}

Errno dmExportHandle(const dmHandleRec &h, uint64_t *hanpP, uint32_t *hlenP, uint8_t *buf)
{
  if (hanpP == nullptr || hlenP == nullptr)
    return E_FAULT;
  if (dmSameHandle(h, dmGlobalFileHandle) || dmSameHandle(h, dmInvalidFileHandle))
  {
    *hanpP = dmSameHandle(h, dmGlobalFileHandle) ? DM_GLOBAL_HANP : DM_INVALID_HANP;
    *hlenP = 0;
    return E_OK;
  }
  if (buf == nullptr)
    return E_NOMEM;
  putBytes(buf, &h.fsId, 8, false);
  putBe32(buf + 8, h.inode.lo);
  putBytes(buf + 12, &h.generation, 4, true);
  *hanpP = (uint64_t)(uintptr_t)buf;
  *hlenP = DM_HANDLE_EXPORT_LEN;
  return E_OK;
}

Errno dmClassifyUserHandle(uint64_t hanp, uint64_t hlen, dmUserHandleKind *kindP)
{
  if (hanp == DM_GLOBAL_HANP || hanp == DM_INVALID_HANP)
  {
    if (hlen != 0)
      return E_INVAL;
    *kindP = hanp == DM_GLOBAL_HANP ? dmUserHandleGlobal : dmUserHandleInvalid;
    return E_OK;
  }
  if (hanp == 0)
    return E_FAULT;
  if (hlen != DM_HANDLE_EXPORT_LEN && hlen != DM_HANDLE_LONG_LEN)
    return E_INVAL;
  *kindP = dmUserHandleBytes;
  return E_OK;
}

Errno dmDecodeUserHandle(const uint8_t *bytes, uint64_t len, dmHandleRec *hP)
{
  if (len != DM_HANDLE_EXPORT_LEN && len != DM_HANDLE_LONG_LEN)
    return E_INVAL;
  getBytes(&hP->fsId, bytes, 8, false);
  if (len == DM_HANDLE_LONG_LEN)
  {
    hP->inode.hi = getBe32(bytes + 8);
    hP->inode.lo = getBe32(bytes + 12);
    getBytes(&hP->generation, bytes + 16, 4, false);
  }
  else
  {
    // 32-bit inode numbers are sign-extended.
    hP->inode.set((uint64_t)(int64_t)(int32_t)getBe32(bytes + 8));
    getBytes(&hP->generation, bytes + 12, 4, true);
  }
  return E_OK;
}
