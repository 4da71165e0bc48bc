// The disk layer's own I/O records (RegisterDiskIOMailboxes): registered
// without handlers, so that the classes 0 to 3 get records of these sizes.
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/mbTables.h"

namespace {

const MailboxRegistration DiskIOMailboxes[] = {
  {24, MBDaemonIO, nullptr, MB_IO_PARMS_SIZE, 0, noDisposition},         // parent of a read
  {24, MBDaemonErrIO, nullptr, MB_IO_PARMS_SIZE, 0, noDisposition},
  {25, MBDaemonIO, nullptr, MB_IO_PARMS_SIZE, 0, noDisposition},         // parent of a write
  {25, MBDaemonErrIO, nullptr, MB_IO_PARMS_SIZE, 0, noDisposition},
  {26, MBDaemonIO, nullptr, MB_IO_PARMS_SIZE, 0, noDisposition},         // replicated write
  {27, MBDaemonIO, nullptr, MB_IO_PARMS_SIZE, 0, noDisposition},         // direct I/O
  {28, MBDaemonDiskIO, nullptr, MB_DO_DISK_IO_PARMS_SIZE, 0, noDisposition},     // request block
  {28, MBDaemonErrDiskIO, nullptr, MB_DO_DISK_IO_PARMS_SIZE, 0, noDisposition},
};

}  // namespace

void RegisterDiskIOMailboxes()
{
  registerMailboxTable(DiskIOMailboxes);
}
