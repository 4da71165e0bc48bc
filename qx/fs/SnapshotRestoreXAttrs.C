// A restored file's extended attributes made its snapshot copy's again
// (restoreFileXAttrs, SnapshotRestore.h).
#include "qx/fs/SnapshotRestore.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/fs/xattr/XAttrBlock.h"
#include "qx/tasking/Trace.h"

Errno restoreFileXAttrs(StripeGroup *sgP, OpenFile *activeP, OpenFile *snapP)
{
  std::string snap, active;
  Errno err = xattrEntriesOf(snapP, &snap);
  if (err == E_OK)
    err = xattrEntriesOf(activeP, &active);
  if (err != E_OK || snap == active)
    return err;
  TRACE_X(TRACE_fs, 1, 0x7B140064, "restoreFileXAttrs: inode %u: %d bytes of entries, active %d\n",
          activeP->getInodeNum(), static_cast<int>(snap.size()), static_cast<int>(active.size()));
  if (snap.empty())
    return PVXClearXAttrs(sgP, activeP);
  // The entries were checked to lie in the bytes copied.
  std::vector<uint8_t> appIds;
  std::vector<XAttrArg> args;
  char *bP = snap.data() - XAttrFirstEntry;
  const int end = static_cast<int>(snap.size()) + XAttrFirstEntry;
  for (int at = XAttrFirstEntry; at < end;)
  {
    const int nameLen = static_cast<uint8_t>(bP[at]);
    const int lenAt = xattrValueLenAt(at, nameLen);
    const int valueLen = LoadBe16(bP + lenAt);
    appIds.push_back(static_cast<uint8_t>(bP[xattrAppIdAt(at)]));
    args.push_back(XAttrArg{bP + xattrNameAt(at), nameLen, bP + xattrValueAt(lenAt), valueLen});
    at = xattrValueAt(lenAt) + xattrPad(valueLen);
  }
  return PVXSetXAttr(sgP, activeP, XAttrRemoveAllFirst, static_cast<int>(args.size()), appIds.data(), args.data(),
                     0, 1);
}
