// The mount record of dm_get_mountinfo (see kxDmMountRecord.h).
#include "qx/kernext/kxDmMountRecord.h"

#include <string.h>

namespace {

const char kDevPrefix[] = "/dev/";
const uint32_t kDevPrefixLen = sizeof(kDevPrefix) - 1;

// The mode bits of a record.
const uint32_t kMountReadOnly = 1;
const uint32_t kMountedHere = 4;
const uint32_t kMountedElsewhere = 8;

// The next variable part: its offset (0 when it is empty) and length;
// `at` moves past it.
dmVardata place(uint32_t len, uint32_t *at)
{
  dmVardata v = {len != 0 ? *at : 0, len};
  *at += len;
  return v;
}

void put(uint8_t *rec, const dmVardata &v, const void *src)
{
  if (v.length != 0)
    memcpy(rec + v.offset, src, v.length);
}

}  // namespace

uint32_t dmMountMode(uint32_t nMountingNodes, bool readOnlyHere)
{
  return kMountedHere | (nMountingNodes > 1 ? kMountedElsewhere : 0) | (readOnlyHere ? kMountReadOnly : 0);
}

uint32_t dmPackMountRecord(const dmMountPieces &pc, uint32_t mode, uint8_t *buf, uint32_t bufLen)
{
  const uint32_t mountPointLen = static_cast<uint32_t>(strlen(pc.mountPoint)) + 1;
  const uint32_t devNameLen = static_cast<uint32_t>(strlen(pc.devName)) + 1;
  dmMountEventRec hdr = {};
  hdr.mode = mode;
  uint32_t at = sizeof(hdr);
  hdr.handle1 = place(pc.fsHandleLen, &at);
  hdr.handle2 = place(pc.coveredHandleLen, &at);
  hdr.name1 = place(mountPointLen, &at);
  hdr.name2 = place(kDevPrefixLen + devNameLen, &at);
  hdr.rootHandle = place(pc.rootHandleLen, &at);
  if (buf == nullptr || at > bufLen)
    return at;
  memcpy(buf, &hdr, sizeof(hdr));
  put(buf, hdr.handle1, pc.fsHandle);
  put(buf, hdr.handle2, pc.coveredHandle);
  put(buf, hdr.name1, pc.mountPoint);
  memcpy(buf + hdr.name2.offset, kDevPrefix, kDevPrefixLen);
  memcpy(buf + hdr.name2.offset + kDevPrefixLen, pc.devName, devNameLen);
  put(buf, hdr.rootHandle, pc.rootHandle);
  return at;
}
