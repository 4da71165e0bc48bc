// The disk layer's own I/O records (DiskSched::classInit): registered
// without handlers, so that the classes 0 to 3 get records of these sizes.
#include "qx/disk/DiskIOParms.h"
#include "qx/tasking/mbTables.h"

namespace {

const MailboxRegistration DiskIOMailboxes[] = {
  {24, MBDaemonIO, nullptr, int(sizeof(MBIOParms)), 0, noDisposition},         // parent of a read
  {24, MBDaemonErrIO, nullptr, int(sizeof(MBIOParms)), 0, noDisposition},
  {25, MBDaemonIO, nullptr, int(sizeof(MBIOParms)), 0, noDisposition},         // parent of a write
  {25, MBDaemonErrIO, nullptr, int(sizeof(MBIOParms)), 0, noDisposition},
  {26, MBDaemonIO, nullptr, int(sizeof(MBIOParms)), 0, noDisposition},         // replicated write
  {27, MBDaemonIO, nullptr, int(sizeof(MBIOParms)), 0, noDisposition},         // direct I/O
  {28, MBDaemonDiskIO, nullptr, int(sizeof(MBDoDiskIOParms)), 0, noDisposition},     // request block
  {28, MBDaemonErrDiskIO, nullptr, int(sizeof(MBDoDiskIOParms)), 0, noDisposition},
};

}  // namespace

void DiskSched::classInit()
{
  registerMailboxTable(DiskIOMailboxes);
}
