// The module's gate of a file system on this node, which the quiesces and
// resumes of the snapshot and fileset commands close and open, ordered
// against a mount's entry into the module.
#ifndef QX_FS_MODULEGATE_H
#define QX_FS_MODULEGATE_H

#include <stdint.h>

class StripeGroup;

// The module's gate of the file system on this node: closed (the module's
// answer, once every operation inside parked or left) and opened again.
// A file system the module does not know counts as done; one whose mount
// is on its way into the module is closed as the mount enters.
[[nodiscard]] int closeModuleGate(StripeGroup *sgP);
[[nodiscard]] int openModuleGate(StripeGroup *sgP);
// The mount's entry into the module: tellModule(sgP, mountId,
// kernelFlags) gives the module the mount information, then a quiesce
// that met the mount on its way closes the gate.  0 or the module's code.
[[nodiscard]] int enterModule(StripeGroup *sgP, int (*tellModule)(StripeGroup *, unsigned, uint32_t),
                              unsigned mountId, uint32_t kernelFlags);

#endif
