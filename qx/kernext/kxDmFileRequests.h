// The module's DMAPI requests on one file's handle (records 57, 65, 66,
// 75 to 82, 85, 89 and 101 of qx/dmapi/shared/dmRecords.h) and on a file system's
// attribute setting (84), in the manner of
// kxDmRequests.h: buffers are kernel addresses in the segment, reply
// fields are stored only where each says.
#ifndef QX_KERNEXT_KXDMFILEREQUESTS_H
#define QX_KERNEXT_KXDMFILEREQUESTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
struct dmAttrName;
struct dmFileattr64;
struct dmHandleRec;
struct dmScalar128;

[[nodiscard]] Errno kPVXdmSetDmattr(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                                    const dmAttrName &name, uint32_t valueK, uint32_t valueLen, uint32_t setDtime);
// The value's length is stored on 0 and on E2BIG.
[[nodiscard]] Errno kPVXdmGetDmattr(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                                    const dmAttrName &name, uint32_t bufK, uint32_t bufLen, uint32_t *retLenP);
[[nodiscard]] Errno kPVXdmRemoveDmattr(KernelOperation *opP, uint64_t sid, const dmHandleRec &h,
                                       const dmScalar128 &token, const dmAttrName &name, uint32_t setDtime);
// The list's length is stored on 0 and on E2BIG.
[[nodiscard]] Errno kPVXdmGetAllDmattr(KernelOperation *opP, uint64_t sid, const dmHandleRec &h,
                                       const dmScalar128 &token, uint32_t bufK, uint32_t bufLen, uint32_t *retLenP);
// The exact flag is stored on success.
[[nodiscard]] Errno kPVXdmSetRegion(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                                    uint32_t nregions, uint32_t regionsK, uint32_t *exactP);
// The file's number of regions is stored on success; it may exceed the
// capacity (nothing copied then).
[[nodiscard]] Errno kPVXdmGetRegion(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                                    uint32_t capacity, uint32_t bufK, uint32_t *countP);
[[nodiscard]] Errno kPVXdmSetFileattr(KernelOperation *opP, uint64_t sid, const dmHandleRec &h, const dmScalar128 &token,
                                      const dmFileattr64 &attr, uint32_t mask);
[[nodiscard]] Errno kPVXdmSyncByHandle(KernelOperation *opP, uint64_t sid, const dmHandleRec &h,
                                       const dmScalar128 &token);
// The access rights of a token on the handle's file (75 to 79); the
// level held is stored on success of a query.
[[nodiscard]] Errno kPVXdmRequestRight(KernelOperation *opP, uint64_t sid, const dmHandleRec &h,
                                       const dmScalar128 &token, uint32_t right, uint32_t flags);
[[nodiscard]] Errno kPVXdmQueryRight(KernelOperation *opP, uint64_t sid, const dmHandleRec &h,
                                     const dmScalar128 &token, uint32_t *rightP);
// Release, upgrade or downgrade: `code` is kDmReleaseRight,
// kDmUpgradeRight or kDmDowngradeRight.
[[nodiscard]] Errno kPVXdmChangeRight(KernelOperation *opP, uint32_t code, uint64_t sid, const dmHandleRec &h,
                                      const dmScalar128 &token);
// Whether the token holds at least `right` on the handle's file (57).
[[nodiscard]] Errno kPVXdmCheckAccessRights(KernelOperation *opP, uint64_t sid, const dmScalar128 &token,
                                            const dmHandleRec &h, uint32_t right);
// The return-on-destroy attribute of the handle's file system.
[[nodiscard]] Errno kPVXdmSetReturnOnDestroy(KernelOperation *opP, uint64_t sid, const dmHandleRec &fsHandle,
                                             const dmAttrName &name, uint32_t enable);

#endif
