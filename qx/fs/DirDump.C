// Text dumps of a directory layout and of a directory block, for the
// metadata debugger and the dump command.  Daemon only: the module never
// dumps a block.
#include "qx/fs/Direct.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"

void DirLayout::dump(const char *prefix) const
{
  dprintf("%ssec %d blk %d pag %d align %d 0x%08X %d hash %d slot %d", prefix, sectorSize, dirBlockSize, nPages,
          alignment, static_cast<unsigned>(alignMask), alignShift, hashTabType, slotShift);
  dprintf(" maxOv %d", maxOv);
  dprintf(" DirEntryType %d\n", deType);
}

void DEGeneric::dump(int client, const Direct *dP, int offset)
{
  int h = dP->deHdrLen();
  int nameLen = dP->nameLenAt(offset);
  int len = dP->entryLen(nameLen);
  char name[MAX_DIR_NAME + 1];
  __builtin_memcpy(name, dP->nameAt(offset), static_cast<size_t>(nameLen));
  name[nameLen] = 0;
  int slot = dP->hashInternal(foldName(name));
  int levelNext = dP->u16At(offset + h - 2);
  const char *p = dP->dataP + offset;
  uint32_t mode = DirInodeNum::getMode(p);
  char type = mode == 0x8000 ? 'F' : mode == 0x4000 ? 'D' : mode == 0xA000 ? 'S' : '?';
  dcprintf(client, "%6d ...%6d [%3d] <%4d: %5d>: %4d/%02d/%-3X %c%c [%3d] \"%s\"\n", offset, offset + len - 1, len,
           slot, dP->dlP->refToOffset(levelNext & 0x7FF), DirInodeNum::getInum(p, dP->dlP->deType), levelNext >> 11,
           dP->u16At(offset + h - 4), type, DirInodeNum::isJunction(p) ? 'J' : ' ', nameLen, name);
  dcflush(client);
}

void DEFree::dump(int client, const Direct *dP, int offset)
{
  int len = dP->freeLen(offset);
  dcprintf(client, "%6d ...%6d [%3d] <%5d,%5d> (sector %3d)\n", offset, offset + len - 1, len,
           dP->dlP->refToOffset(dP->u16At(offset + DEFreePrevOff)), dP->dlP->refToOffset(dP->u16At(offset + DEFreeNextOff)),
           offset / dP->dlP->sectorSize);
  dcflush(client);
}

void Direct::dump(int client, int level) const
{
  bool header = level >= 0;
  if (level < 0)
    level = 3;
  if (header && mappedLen >= dlP->hdrSize())
  {
    dcprintf(client, "\nDir Header:\n");
    dcprintf(client, "  sg %d inode %d snap %d fileset %d blockNum %d filesetRoot %d\n",
             sgP != nullptr ? sgP->localSGId : -1, dirInodeNum, snapId, filesetId, static_cast<int>(blockNum),
             filesetRoot);
    dcprintf(client, "  magic %X, size %d, hashTabType %d\n", dhP->magic.get(), blockBytes(), dlP->hashTabType);
    dcprintf(client, "  hashTreeLevel %d, overflowBlockNum %d\n", dhP->hashTreeLevel,
             static_cast<int32_t>(dhP->overflowBlockNum.get()));
    dcprintf(client, "  nEntries %d, nHashTabEntries %d, hashTabRef %d (offset %d, size %d)\n", dhP->nEntries.get(),
             dhP->nHashTabEntries.get(), static_cast<int16_t>(dhP->hashTabRef.get()), hashTabOffset(),
             dhP->nHashTabEntries.get() << dlP->hashTabType);
    dcprintf(client, "  freeListHead %d\n", dlP->refToOffset(dhP->freeListHead.get()));
  }
  int rc = checkHeader();
  if (rc != 0)
  {
    dcprintf(client, "  invalid directory header (check error %d)\n", rc);
    dcflush(client);
    return;
  }
  rc = check();
  if (rc != 0)
  {
    dcprintf(client, "  invalid directory (check error %d)\n", rc);
    dcflush(client);
    return;
  }
  int nHash = dhP->nHashTabEntries.get();
  int h = deHdrLen();
  if (level == 1)
  {
    dcprintf(client, "  free list (offset [length]):");
    int i = 0;
    for (int ref = dhP->freeListHead.get(); ref != 0; ref = u16At(dlP->refToOffset(ref) + DEFreeNextOff), i++)
    {
      int off = dlP->refToOffset(ref);
      dcprintf(client, "%s %5d [%3d]", i % 6 == 0 ? "\n   " : "", off, freeLen(off));
    }
    dcprintf(client, "\n");
    dcprintf(client, "  directory entries (offset [length]<link>):");
    i = 0;
    for (int slot = 0; slot < nHash; slot++)
      for (int ref = slotRef(slot); ref != 0; i++)
      {
        int off = dlP->refToOffset(ref);
        ref = u16At(off + h - 2) & 0x7FF;
        dcprintf(client, "%s %5d [%3d]%s", i % 5 == 0 ? "\n   " : "", off, entryLenAt(off), ref != 0 ? "+" : " ");
      }
    dcprintf(client, "\n");
  }
  else if (level == 2)
  {
    dcprintf(client, "  free list (offset [length] <prev,next>):\n");
    for (int ref = dhP->freeListHead.get(); ref != 0; ref = u16At(dlP->refToOffset(ref) + DEFreeNextOff))
      DEFree::dump(client, this, dlP->refToOffset(ref));
    dcprintf(client, "  directory entries (offset [length] <hash:next> inode/lev/gen name):\n");
    for (int slot = 0; slot < nHash; slot++)
      for (int ref = slotRef(slot); ref != 0; ref = u16At(dlP->refToOffset(ref) + h - 2) & 0x7FF)
        DEGeneric::dump(client, this, dlP->refToOffset(ref));
  }
  else if (level >= 3)
  {
    dcprintf(client, "  dir data (offset [length] <hash: or prev,next> inode/lev/gen name):\n");
    int tab = hashTabOffset();
    int off = dlP->hdrSize();
    while (off < tab)
    {
      bool isFree = isFreeAt(off);
      int len = isFree ? freeLen(off) : entryLenAt(off);
      if (len > dlP->sectorSize)
      {
        dcprintf(client, "  invalid directory: len (%d) > sectorSize (%d)\n", len, dlP->sectorSize);
        break;
      }
      if (!dlP->isAligned(len))
      {
        dcprintf(client, "  invalid directory: len (%d) is not aligned\n", len);
        break;
      }
      if (isFree)
      {
        dcprintf(client, "   F");
        DEFree::dump(client, this, off);
      }
      else
      {
        dcprintf(client, "    ");
        DEGeneric::dump(client, this, off);
      }
      off += len;
    }
    if (off != tab)
      dcprintf(client, "  invalid directory: i (%d) != refToOffset(hashTabRef) (%d)\n", off, tab);
  }
  dcflush(client);
}
