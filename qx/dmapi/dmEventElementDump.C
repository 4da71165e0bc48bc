// The dump of a queued event (dmEventElement.h): the base's four lines,
// then the fields of its kind; names and data shown only up to their
// lengths, never read past the copy the element owns.
#include "qx/dmapi/dmEventElement.h"

#include <string.h>

#include "qx/classes/basic/DumpOutput.h"
#include "qx/dmapi/shared/dmFileHandle.h"
#include "qx/dmapi/shared/dmIdentifiers.h"

namespace {

// Ten spaces for the base, mount, namespace and user lines, eleven for the
// cancel, data and destroy lines.
const char *const In10 = "          ";
const char *const In11 = "           ";

void tokenLine(const char *indent, const char *name, const dmScalar128 &t)
{
  dumpPrintf("%s%s0x%08X-%08X-%08X-%08X\n", indent, name, t.word[0], t.word[1], t.word[2], t.word[3]);
}

// A handle: its file system id as two words, the low 32 bits of its inode
// number, its generation with the bytes reversed.
void handleLine(const char *indent, const char *name, const dmHandleRec &h)
{
  dumpPrintf("%s%s sgId %08X:%08X inode %d gen 0x%X\n", indent, name, h.fsId.word[0], h.fsId.word[1],
             static_cast<int32_t>(h.inode.lo), __builtin_bswap32(h.generation));
}

// The two names of the variable data, each up to its length and its NUL.
void namesLines(const uint8_t *varP, uint32_t len1, uint32_t len2)
{
  const char *p = reinterpret_cast<const char *>(varP);
  const int n1 = p != nullptr && len1 > 0 ? static_cast<int>(strnlen(p, len1)) : 0;
  const int n2 = p != nullptr && len2 > 0 ? static_cast<int>(strnlen(p + len1, len2)) : 0;
  dumpPrintf("%sname1: \"%.*s\"\n", In10, n1, n1 > 0 ? p : "");
  dumpPrintf("%sname2: \"%.*s\"\n", In10, n2, n2 > 0 ? p + len1 : "");
}

// The first 32 bytes of `len` as host-order words, one line per 4 bytes
// present; the later lines line up under the first one's "(bytes".
void byteLines(const char *indent, const char *name, const uint8_t *p, uint32_t len)
{
  if (p == nullptr)
    return;
  uint8_t bytes[32] = {};
  memcpy(bytes, p, len < sizeof bytes ? len : sizeof bytes);
  const int pad = static_cast<int>(strlen(indent) + strlen(name));
  for (uint32_t k = 0; k < 8 && len > 4 * k; k++)
  {
    uint32_t w;
    memcpy(&w, bytes + 4 * k, sizeof w);
    if (k == 0)
      dumpPrintf("%s%s(bytes %02u-%02u) %08X\n", indent, name, 4 * k, 4 * k + 3, w);
    else
      dumpPrintf("%*s(bytes %02u-%02u) %08X\n", pad, "", 4 * k, 4 * k + 3, w);
  }
}

}  // namespace

void dmEventElement::dump() const
{
  const uint32_t t = img.base.type;
  dumpPrintf("%sEvent type: %s\n", In10, dmEventTypeName(t));
  tokenLine(In10, "Event token:    ", img.base.token);
  tokenLine(In10, "Event sequence: ", img.base.sequence);
  dumpPrintf("%sEvent node (SDR node_number): %u\n", In10, img.base.nodeid);
  switch (t)
  {
    case DM_EVENT_CANCEL:
      tokenLine(In11, "ce_token:    ", img.cancel.ceToken);
      tokenLine(In11, "ce_sequence: ", img.cancel.ceSequence);
      break;
    case DM_EVENT_READ: case DM_EVENT_WRITE: case DM_EVENT_TRUNCATE:
      handleLine(In11, "de_handle:", img.data.handle);
      dumpPrintf("%sde_offset: 0x%llX, de_length: %llu\n", In11,
                 static_cast<unsigned long long>(img.data.offset.get()),
                 static_cast<unsigned long long>(img.data.length.get()));
      break;
    case DM_EVENT_MOUNT:
      handleLine(In10, "me_handle1:", img.mount.handle1);
      handleLine(In10, "me_handle2:", img.mount.handle2);
      handleLine(In10, "me_roothandle:", img.mount.rootHandle);
      dumpPrintf("%sme_mode: 0x%08X\n", In10, img.mount.mode);
      namesLines(varP, img.mount.name1Len, img.mount.name2Len);
      break;
    case DM_EVENT_DESTROY:
    {
      char name[sizeof img.destroy.attrName.name + 1];
      handleLine(In11, "ds_handle:", img.destroy.handle);
      dumpPrintf("%sds_attrname: \"%s\"\n", In11,
                 toPrintableStr(img.destroy.attrName.name, name, static_cast<int>(sizeof img.destroy.attrName.name)));
      dumpPrintf("%sds_attrcopy_len: %d\n", In11, static_cast<int32_t>(img.destroy.attrCopyLen));
      byteLines(In11, "ds_attrcopy ", varP, img.destroy.attrCopyLen);
      break;
    }
    case DM_EVENT_USER:
      dumpPrintf("%smsg length: %d bytes\n", In10, static_cast<int32_t>(img.user.msgLen));
      byteLines(In10, "msg data ", varP, img.user.msgLen);
      break;
    default:
      if (t == 0 || t > DM_EVENT_USER)
        break;
      handleLine(In10, "ne_handle1:", img.namesp.handle1);
      handleLine(In10, "ne_handle2:", img.namesp.handle2);
      dumpPrintf("%sne_mode: 0x%08X   ne_retcode: %d\n", In10, img.namesp.mode, img.namesp.retcode);
      namesLines(varP, img.namesp.name1Len, img.namesp.name2Len);
      break;
  }
}
