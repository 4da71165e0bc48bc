// The file id by which the DMAPI calls name a file to the module's lookup
// by handle: the handle's inode number and its generation with the four
// bytes reversed from the order the handle (and the inode) keeps them.
#ifndef QX_KERNEXT_KXDMFILEID_H
#define QX_KERNEXT_KXDMFILEID_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/GenNum.h"

struct dmFileId
{
  uint32_t len;
  uint32_t inode;
  uint8_t gen[4];  // the generation's stored bytes, reversed
  uint16_t zero;
  uint16_t pad;
};
static_assert(sizeof(dmFileId) == 16);
static_assert(offsetof(dmFileId, inode) == 4);
static_assert(offsetof(dmFileId, gen) == 8);
static_assert(offsetof(dmFileId, zero) == 12);

// The length fidDmapi writes, and the least the lookup takes.
const uint32_t kDmFileIdLen = 64;
const uint32_t kDmFileIdMinLen = 50;

// The file id of inode `inode` of generation `gen`: always 0.
int fidDmapi(uint32_t inode, GenNum gen, dmFileId *fidP);
// The generation an id was made from (its bytes reversed back).
GenNum dmFileIdGen(const dmFileId &fid);

#endif
