#include "qx/stripe/SGHooks.h"

const char *(*sgFullNameHookP)(const StripeGroup *sgP) = nullptr;
void (*sgPanicHookP)(StripeGroup *sgP, const char *file, int line, Errno err, int reason, int msg) = nullptr;
bool (*sgIsPanickedHookP)(const StripeGroup *sgP) = nullptr;
int (*sgDiskIndexHookP)(const StripeGroup *sgP, const char *diskName) = nullptr;
Errno (*sgDiskFailedHookP)(StripeGroup *sgP, int count, const int *diskIndices, const Errno *errs) = nullptr;
void (*sgSetFenceIncompleteHookP)(StripeGroup *sgP, int32_t incomplete) = nullptr;
ClusterConfiguration *(*sgHomeClusterHookP)(const StripeGroup *sgP) = nullptr;
int (*sgUseNsdServerHookP)(const StripeGroup *sgP) = nullptr;
int (*sgDiskAddrSizeHookP)(const StripeGroup *sgP) = nullptr;
int (*sgDescAreaSizeHookP)(const StripeGroup *sgP) = nullptr;
bool (*sgDiskInUseHookP)(const StripeGroup *sgP, int slot, DiskUID *uidP, int64_t *nSectorsP) = nullptr;
TokenClass *(*sgTokenDomainHookP)(const StripeGroup *sgP) = nullptr;
int (*sgUseCountHookP)(const StripeGroup *sgP) = nullptr;
bool (*sgCleanupInProgressHookP)(const StripeGroup *sgP) = nullptr;
int32_t (*sgMountIdHookP)(const StripeGroup *sgP) = nullptr;
DiskUID (*sgUidHookP)(const StripeGroup *sgP) = nullptr;
int (*sgTokenPrefetchLevelHookP)(const StripeGroup *sgP) = nullptr;
StripeGroup *(*sgLookupByUidHookP)(const DiskUID &uid) = nullptr;
FileSystem *(*sgMountedFSHookP)(const DiskUID &uid) = nullptr;
void (*fsInfoHookP)(FileSystem *fsP, DiskUID *uidP, int *blockSizeP) = nullptr;
int (*fsDesiredBuffersHookP)(FileSystem *fsP) = nullptr;
void (*fsSetBuffsForPrefetchHookP)(FileSystem *fsP, int n) = nullptr;
