// STAND-IN for `findFilesetById` of the fileset layer, which is not built
// yet: the name of a fileset by its id.  It answers "not supported"
// (ENOSYS), so the placement policy sees no fileset name, as it does for
// file systems older than filesets; it goes when the fileset metadata is
// built.
#ifndef QX_PC_FILESETLOOKUPSTANDIN_H
#define QX_PC_FILESETLOOKUPSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroupDesc;

Errno findFilesetById(const StripeGroupDesc *desc, uint32_t filesetId, char *name, int size);

#endif
