// The placement policy of a file system on this node: validating and
// installing rules into the stripe group's policy engine, choosing the
// pool and replication of a new file, and reading the policy file.
#ifndef QX_PC_POLICYFILE_H
#define QX_PC_POLICYFILE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class MsgThing;
class StripeGroup;

// The longest policy text a policy file may hold.
const int64_t MaxPolicyFileBytes = 1048576;

// Checks the rules without installing them; the engine reports into sink.
[[nodiscard]] Errno validatePolicyRules(StripeGroup *sgP, const char *text, int length, MsgThing *sink,
                                        const char *policyName);
// Installs the rules as the file system's rule set: 4 when the trigger
// point "failInstallPolicyFile" fires.
[[nodiscard]] Errno installPolicyRules(StripeGroup *sgP, const char *text, int length, const char *policyName);
// The engine resolves pool names again at their next use.
void resetPolicyCache(StripeGroup *sgP);
// The pool (*poolIdP) and replication of a new regular file (the file
// layer's newFilePlacementP, qx/fs/NewFilePlacement.h): the replications
// clamped to 1 .. their maxima whatever the engine answered;
// pool 0 with 244 when the engine fails or names no usable pool.
[[nodiscard]] Errno selectStoragePoolPolicy(StripeGroup *sgP, const char *fileName, uint32_t uid, uint32_t gid,
                                            uint32_t creationTime, uint32_t filesetId, int *metadataReplicas,
                                            int maxMetadataReplicas, int *dataReplicas, int maxDataReplicas,
                                            int *poolIdP);
// The text of the policy file at inodeNum in a new buffer (malloc, the
// caller frees it) of the length rounded up to 4 bytes, zero beyond it:
// 4 when the trigger point "failReadPolicyFile" fires, 22 for a size
// beyond MaxPolicyFileBytes (nothing allocated), 12 without memory, 19
// when the file system is not open here, else the file's read error.
[[nodiscard]] Errno readPolicyFile(StripeGroup *sgP, int inodeNum, char **textPP, int *lengthP);
// A new policy file holding the text (1 .. MaxPolicyFileBytes bytes, else
// 22) at a newly allocated reserved inode (*inodeNumP), written block
// after block of the descriptor's full block size, its size the text's
// length.  The inode stays "being created" in the inode map until the
// caller confirms it (SGInodeMap::finishAllocation).  19 when the file
// system is not open here, 28 when no reserved inode is left, else the
// error of the allocation or a write; a failed create leaves no file
// and gives its inode back (*inodeNumP stays -1).
[[nodiscard]] Errno createPolicyFile(StripeGroup *sgP, const char *text, int length, int *inodeNumP);
// Destroys the policy file at inodeNum: its blocks and its inode given
// back.  22 for inode -1 or one that is not a reserved file with a single
// link (nothing changed then), 19 when the file system is not open here.
[[nodiscard]] Errno destroyPolicyFile(StripeGroup *sgP, int inodeNum);
// The policy file the descriptor names read and installed into the
// engine, as a read-write mount and the file system manager do: 0 when
// none is named; else the read's or the install's error.
[[nodiscard]] Errno installPolicyFromFile(StripeGroup *sgP);
// Frees the stripe group's policy engine (made at its first use).
void dropPolicyEngine(StripeGroup *sgP);

#endif
