// The byte-order converters of the DMAPI records a daemon receives from a
// peer.  A message's converter calls them, in place, only when the
// sender's `NodeChar` says that its byte order differs; they never change a
// record's size or layout, and leave character data, attribute names, file
// system ids and generations as they came.  A Boolean inside a record is
// normalised to 0 or 1 instead of swapped, so converting twice restores
// everything but Booleans.
#ifndef QX_DMAPI_SHARED_DMCONVERT_H
#define QX_DMAPI_SHARED_DMCONVERT_H

#include <stdint.h>

#include "qx/dmapi/shared/dmRecords.h"

void dmConvert32(uint32_t &v);
void dmConvert32(int32_t &v);
void dmConvert(dmWord64 &v);
void dmConvert(dmScalar128 &v);  // each 64-bit half on its own
void dmConvert(dmVardata &v);
void dmConvert(dmHandleRec &h);  // the inode number only
void dmConvertBool(uint32_t &b);

void dmConvert(EventMsgDescriptor &r);
void dmConvert(RespondEventStruct &r);
void dmConvert(EventRecoveryStruct &r);  // not the file system id
void dmConvert(dmSidTokVer &r);
void dmConvert(dmFileHandleAndAR &r);
void dmConvert(dmUpdateARStruct &r);
void dmConvert(dmSessionLocator &r);
void dmConvert(dmSessionLocatorAndInfo &r);
void dmConvert(dmRecoverySessInfo &r);
void dmConvert(dmList &r);
void dmConvert(dmRegion &r);
void dmConvert(dmExtent &r);
void dmConvert(dmFileattr64 &r);
void dmConvert(dmMountEventRec &r);

// The export images of event elements.
void dmConvert(dmEventImage &r);
void dmConvert(dmCancelEventImage &r);
void dmConvert(dmDataEventImage &r);
void dmConvert(dmMountEventImage &r);
void dmConvert(dmNamespEventImage &r);
void dmConvert(dmDestroyEventImage &r);
void dmConvert(dmUserEventImage &r);

#endif
