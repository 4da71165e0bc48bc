// The return-on-destroy setting of a file system: the DM attribute whose
// value a destroy event carries.  It lives in the manager state of every
// node that has the file system open (SGMgrData's dmAttrName and
// dmAttrEnabled, under "SGMGR Disp mutex"), never on disk: the file
// system's manager holds the authoritative copy, stores each change
// first and then pushes it to the mounting nodes (service-14 type 13); a
// node mounting later takes it from the manager's join answer.  A request
// on a node where the file system is not open goes through the cluster
// manager (type 15), which forwards it to the manager (type 12).
//
// Types 12 and 13: attribute name (8 bytes), enable (32-bit), file system
// id (8 bytes); type 15: file system id, name, enable.  In the sender's
// byte order.
#ifndef QX_DMAPI_DMRETURNONDESTROY_H
#define QX_DMAPI_DMRETURNONDESTROY_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class ClusterConfiguration;
class SGMgrData;
class StripeGroup;
struct RpcContext;

// The node's copy, under the manager state's "SGMGR Disp mutex".
void dmSetAttrname(SGMgrData *mgrP, const dmAttrName &name, uint32_t enable);
// enable always, the name only when enable is not 0.
void dmGetAttrname(SGMgrData *mgrP, dmAttrName *nameP, uint32_t *enableP);
// "    DMAPI dmAttrName Enabled, attribute name "..."" when enable is
// exactly 1 (bytes that are not printable as blanks), else the disabled
// line.
void dmDumpDmAttr(SGMgrData *mgrP);

// On the manager: stored under the manager mutex (nothing when this node
// is no longer the manager or the file system is failing), then pushed to
// the mounting nodes; a push that cannot be made is traced, not returned.
void dmUpdateSgmgrAttrname(SGMgrData *mgrP, const dmAttrName &name, uint32_t enable);
// On a node where the file system is open: the manager has the setting
// stored and spread (found again after it failed or moved).
[[nodiscard]] Errno dmSendAttrname(StripeGroup *sgP, const dmAttrName &name, uint32_t enable);

// The daemon side of dm_set_return_on_destroy: only the handle's file
// system id is used.  EPERM for a file system open here without DMAPI.
[[nodiscard]] Errno PVXdmSetReturnOnDestroy(uint64_t sid, const dmHandleRec &fsHandle, const dmAttrName &name,
                                            uint32_t enable);

// Handlers of types 12 (the manager), 13 (a mounting node) and 15 (the
// session manager).
[[nodiscard]] Errno dmHandleSgmgrSetAttrname(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno dmHandleMountSetAttrname(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno dmHandleCcSetReturnOnDestroy(RpcContext *rctxP, ClusterConfiguration *ccP, const char *dataP);

// Puts the handler of request 84 behind its mailbox.
void dmRegisterReturnOnDestroyRequest();

#endif
