// What the times and owner setters and the destroy of a file ask of data
// management, which is not built yet: whether the attribute and destroy
// events are among the supported events (`masterSupportedEvents`) and the
// raising of them for a file (`dmGenerateAttributeEvent`,
// `dmGenerateDestroyEvent`).  The events count as not supported, so
// nothing is raised, until the real code replaces them; tests steer them.
#ifndef QX_FS_METADATA_DMEVENTSTANDIN_H
#define QX_FS_METADATA_DMEVENTSTANDIN_H

class FileMetadata;

struct DmEventStandIn
{
  bool (*attributeEventSupported)();
  void (*dmGenerateAttributeEvent)(FileMetadata *fmP);
  bool (*destroyEventSupported)();
  void (*dmGenerateDestroyEvent)(FileMetadata *fmP);
};
extern DmEventStandIn dmEventStandIn;
void resetDmEventStandIn();

#endif
