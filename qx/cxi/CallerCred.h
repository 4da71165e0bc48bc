// The credential of the process on whose behalf the module runs, in the
// form the module reads (ext_cred_t): user id, group id, a 16-bit count of
// supplementary groups, 2 bytes of pad, the groups, 32 bits each.
#ifndef QX_CXI_CALLERCRED_H
#define QX_CXI_CALLERCRED_H

#include <stdint.h>
#include <sys/types.h>

#include <vector>

namespace cxi {

// Process pid's credential with the ids given and the groups its status
// file lists; false when that file has no group line or too many groups.
bool processCred(pid_t pid, uid_t uid, gid_t gid, std::vector<uint32_t> &cred);

}  // namespace cxi

#endif
