// What the times and owner setters ask of data management, which is not
// built yet: whether the attribute event is among the supported events
// (`masterSupportedEvents`) and the raising of it for a file
// (`dmGenerateAttributeEvent`).  The event counts as not supported, so
// nothing is raised, until the real code replaces both; tests steer them.
#ifndef QX_FS_METADATA_DMEVENTSTANDIN_H
#define QX_FS_METADATA_DMEVENTSTANDIN_H

class FileMetadata;

struct DmEventStandIn
{
  bool (*attributeEventSupported)();
  void (*dmGenerateAttributeEvent)(FileMetadata *fmP);
};
extern DmEventStandIn dmEventStandIn;
void resetDmEventStandIn();

#endif
