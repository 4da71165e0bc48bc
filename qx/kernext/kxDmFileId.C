// The DMAPI file id (kxDmFileId.h).
#include "qx/kernext/kxDmFileId.h"

#include <string.h>

int fidDmapi(uint32_t inode, GenNum gen, dmFileId *fidP)
{
  uint8_t stored[4];
  memcpy(stored, &gen, sizeof(stored));
  *fidP = dmFileId{};
  fidP->len = kDmFileIdLen;
  fidP->inode = inode;
  for (int i = 0; i < 4; i++)
    fidP->gen[i] = stored[3 - i];
  return 0;
}

GenNum dmFileIdGen(const dmFileId &fid)
{
  uint8_t stored[4];
  for (int i = 0; i < 4; i++)
    stored[i] = fid.gen[3 - i];
  GenNum gen;
  memcpy(&gen, stored, sizeof(gen));
  return gen;
}
