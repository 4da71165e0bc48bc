// The "vcm" dump (DumpVCM.h).  The open-file and instance lists are walked
// without locks while files come and go: each walk is bounded, and a link
// that does not lead into the segment ends its list with a line that says
// so rather than being followed.
#include "qx/fs/DumpVCM.h"

#include <time.h>

#include "qx/fs/FileSystem.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/linux/kxWindow.h"

namespace {

// Files more than the cache can hold, and instances of one file, end a
// walk: a list that long is one that changed under it.
const int kMaxInstancesPerFile = 100000;

// Whether [w, w + len) lies inside [base, max].
bool within(uint32_t w, size_t len, uint32_t base, uint32_t max)
{
  return base != 0 && w >= base && w <= max && max - w >= len - 1;
}

// The object a stored link leads to: null for 0 and, with the word in
// *badP, for a word that leads neither into the segment's kernel range
// nor into its window here.
template <class T>
T *follow(const SXPtr<T> &link, uint32_t *badP)
{
  const uint32_t w = link.stored();
  if (w == 0)
    return nullptr;
  if (!within(w, sizeof(T), SharedSegmentKernelBase, SharedSegmentKernelMax) &&
      !within(w, sizeof(T), SharedSegmentSwizzledBase, SharedSegmentSwizzledMax))
  {
    *badP = w;
    return nullptr;
  }
  return link.get();
}

void badLink(const char *what, uint32_t w)
{
  dprintf("    %s link 0x%X does not lead into the segment; list ended\n", what, w);
}

int maxFilesToWalk()
{
  const GlobalFS *g = gblFS();
  const SharedHashTab *htP = g != nullptr ? g->OpenFileHTP.get() : nullptr;
  return (htP != nullptr ? htP->nRegularInUse + htP->nRegularFree : 0) + 1000;
}

// One open file's NFS instances that hold state, then its others.
void dumpFile(const OpenFile *ofP)
{
  int nInstances = 0, nShown = 0;
  uint32_t bad = 0;
  for (const OpenInstance *oiP = follow(ofP->firstoiP, &bad); oiP != nullptr && nInstances < kMaxInstancesPerFile;
       oiP = follow(oiP->nextoiP, &bad))
  {
    nInstances++;
    if ((oiP->flags & OI_IS_NFS) == 0 || oiP->delegCookie == 0)
      continue;
    nShown++;
    dprintf("    File: inode %d, key %08X:%08X:%08X:%08X, addr 0x%08lX\n", static_cast<int>(ofP->getInodeNum()),
            __builtin_bswap32(ofP->key.w[0]), __builtin_bswap32(ofP->key.w[1]), ofP->key.w[2], ofP->key.w[3],
            reinterpret_cast<unsigned long>(ofP));
    DumpVCMInstance(oiP);
  }
  if (bad != 0)
    badLink("instance", bad);
  if (nShown == 0)
    return;
  dprintf("        other instances: %d\n", nInstances - 1);
  bad = 0;
  int n = 0;
  for (const OpenInstance *oiP = follow(ofP->firstoiP, &bad); oiP != nullptr && n < nInstances;
       oiP = follow(oiP->nextoiP, &bad), n++)
    if ((oiP->flags & OI_IS_NFS) == 0)
      dprintf("            oiP 0x%lX vinfoP 0x%lX flags 0x%X vcm_oiP 0x%lX\n", reinterpret_cast<unsigned long>(oiP),
              static_cast<unsigned long>(oiP->vinfoP), oiP->flags,
              reinterpret_cast<unsigned long>(oiP->vcm_oiP.get()));
}

}  // namespace

void DumpVCMInstance(const OpenInstance *oiP)
{
  if (oiP == nullptr || (oiP->flags & OI_IS_NFS) == 0)
    return;
  dprintf("    VCM state: %s%s\n", "", "");
  const time_t seconds = oiP->mtime.tv_sec;
  char when[32];
  if (ctime_r(&seconds, when) == nullptr)
    snprintf(when, sizeof when, "?\n");
  dprintf("        mtime: %d.%09d: %s", static_cast<int>(oiP->mtime.tv_sec), static_cast<int>(oiP->mtime.tv_nsec), when);
  // An NFS delegation is held as the instance's oplock: shared for read,
  // exclusive for write.
  const char *kind = oiP->delegCookie == 0 ? "NONE" : oiP->oplkMode == 1 ? "READ" : oiP->oplkMode == 2 ? "WRITE" : "NONE";
  dprintf("        delegation: %s cookie 0x%lX rtn 0x%lX \n", kind, static_cast<unsigned long>(oiP->delegCookie), 0UL);
  const uint32_t bits = oiP->shareResFlags;
  dprintf("        share reservations: (0x%X) %s%s%s%s%s\n", bits, (bits & ~0xC0u) == 0 ? "none" : "",
          (bits & 0x20) != 0 ? "read " : "", (bits & 0x18) != 0 ? "write " : "", (bits & 0x04) != 0 ? "denyRead " : "",
          (bits & 0x03) != 0 ? "denyWrite " : "");
  dprintf("        ofP 0x%lX oiP 0x%lX vinfoP 0x%lX\n", reinterpret_cast<unsigned long>(oiP->ofP.get()),
          reinterpret_cast<unsigned long>(oiP), static_cast<unsigned long>(oiP->vinfoP));
}

void PVXDumpVCM(int inodeNum)
{
  const int nGroups = StripeGroupCfg::nStripeGroups < StripeGroupCfg::maxStripeGroups
                          ? StripeGroupCfg::nStripeGroups
                          : StripeGroupCfg::maxStripeGroups;
  for (int i = 0; i < nGroups; i++)
  {
    const StripeGroup *sgP = StripeGroupCfg::stripeGroupP[i];
    const FileSystem *fsP = sgP != nullptr ? sgP->fsP.get() : nullptr;
    if (fsP == nullptr)
      continue;
    if (inodeNum == -1)
      dprintf("Stripe group %s:\n", sgP->getFullName());
    else
      dprintf("Inode %d, stripe group %s:\n", inodeNum, sgP->getFullName());
    const int maxFiles = maxFilesToWalk();
    uint32_t bad = 0;
    int n = 0;
    for (const OpenFile *ofP = follow(fsP->openFileHeadP, &bad); ofP != nullptr; ofP = follow(ofP->fsNextP, &bad))
    {
      if (++n > maxFiles)
      {
        dprintf("    more than %d open files; list ended\n", maxFiles);
        break;
      }
      if ((inodeNum == -1 || static_cast<int>(ofP->getInodeNum()) == inodeNum) && !ofP->firstoiP.isNull())
        dumpFile(ofP);
    }
    if (bad != 0)
      badLink("open file", bad);
  }
}
