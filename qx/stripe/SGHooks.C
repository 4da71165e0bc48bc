#include "qx/stripe/SGHooks.h"

const char *(*sgFullNameHookP)(const StripeGroup *sgP) = nullptr;
void (*sgPanicHookP)(StripeGroup *sgP, const char *file, int line, Errno err, int reason, int msg) = nullptr;
StripeGroup *(*sgLookupByUidHookP)(const DiskUID &uid) = nullptr;
FileSystem *(*sgMountedFSHookP)(const DiskUID &uid) = nullptr;
void (*fsInfoHookP)(FileSystem *fsP, DiskUID *uidP, int *blockSizeP) = nullptr;
int (*fsDesiredBuffersHookP)(FileSystem *fsP) = nullptr;
void (*fsSetBuffsForPrefetchHookP)(FileSystem *fsP, int n) = nullptr;
