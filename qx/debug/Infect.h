// The metadata fault injector (command code 28, which no command tool
// sends): a dialogue on the command's terminal that damages chosen inode
// fields and inode map states, so that the check and the recovery code can
// be tested against known faults.  It works on the stripe group as the
// dispatcher found it, without opening the file system: inode records are
// read through the inode file and written straight to their sectors.
// Its help and its inode and address printouts are its own, unlike the
// debugger's, and live in namespace infect.
#ifndef QX_DEBUG_INFECT_H
#define QX_DEBUG_INFECT_H

#include "qx/classes/basic/Errno.h"

class Buffer;
class DiskAddr96;
class DiskAddrContainer;
class LLCachedRecAddr;
class StripeGroup;

[[nodiscard]] Errno runInfect(int fd, StripeGroup *sgP, int argc, char **argv);
void registerInfectCommand();

namespace infect
{

void doInject(int fd, StripeGroup *sgP, int argc, char **argv);
void DoHelp(int fd);
void metaUsage(int fd);
void ImapUsage(int fd);
// The inode read into bufP; *recdaP the record's address (empty for
// inode 0).  0, or the error printed.
[[nodiscard]] Errno readInode(int fd, int inodeNum, Buffer *bufP, StripeGroup *sgP, LLCachedRecAddr *recdaP);
void DoInode(int fd, int inodeNum, StripeGroup *sgP, int withState);
void prtInode(int fd, const char *imageP, StripeGroup *sgP);
void DumpDiskAddrs(int fd, const DiskAddrContainer &dac, int count);
void DoMetadata(int fd, int inodeNum, StripeGroup *sgP, const char *field, const char *rest);
void DoIMap(int fd, StripeGroup *sgP);
void DoAddr(int fd, int inodeNum, StripeGroup *sgP, const char *kind, const char *rest);
void DoData(int fd, StripeGroup *sgP, int inodeNum, const char *position, const char *rest);
void addrUsage(int fd);
void dataUsage(int fd);
void prtIndirect(int fd, const DiskAddr96 &da, StripeGroup *sgP, Buffer *bufP);
void prtBlock(int fd, const char *startP, int len, int unused);

}  // namespace infect

#endif
