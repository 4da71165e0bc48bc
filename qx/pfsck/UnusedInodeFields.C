// The unused fields of an inode (UnusedInodeFields.h).  Fields that a later
// format gave a meaning are unused only below that format.
#include "qx/pfsck/UnusedInodeFields.h"

#include <stdint.h>

#include "qx/fs/format/Inode.h"
#include "qx/stripe/StripeGroupDesc.h"

bool scrubUnusedInodeFields(const StripeGroupDesc *descP, Inode *inodeP, bool clear)
{
  bool found = false;
  const auto bits = [&](uint8_t *byteP, uint8_t mask) {
    if ((*byteP & mask) == 0)
      return;
    found = true;
    if (clear)
      *byteP = static_cast<uint8_t>(*byteP & ~mask);
  };
  const auto word = [&](auto *fieldP) {
    if (fieldP->get() == 0)
      return;
    found = true;
    if (clear)
      fieldP->set(0);
  };
  const int fmt = descP->curFmtVersion;
  bits(&inodeP->hashBits, 0x20);
  bits(&inodeP->placeBits, 0x07);
  word(&inodeP->reserved86);
  // The ill-placed flag.
  if (fmt <= 900)
    bits(&inodeP->placeBits, 0x80);
  // With 6-byte disk addresses these bytes are the first address slots.
  if (descP->diskAddrSize == 12)
    for (Be32 &w : inodeP->iReserved_0x68)
      word(&w);
  if (fmt <= 499)
  {
    word(&inodeP->fileModifiedSnapId);
    word(&inodeP->dataCopiedSnapId);
  }
  // Filesets: the inode's fileset id, the fileset-root and no-snapshot-
  // restore flags.
  if (fmt <= 901)
  {
    word(&inodeP->filesetId);
    bits(&inodeP->hashBits, 0xC0);
  }
  return found;
}
