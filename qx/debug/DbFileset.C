// The debugger's fileset records (DbFileset.h).
#include "qx/debug/DbFileset.h"

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/debug/DbNumbers.h"
#include "qx/debug/DbPatch.h"
#include "qx/fs/FilesetDump.h"

namespace {

// The fileset layer's texts on the command's terminal.
class TerminalPrinter : public FilesetPrinter
{
 public:
  explicit TerminalPrinter(int fd_) : fd(fd_) {}
  void out(const char *text) override { (void)cprintf(fd, 0, 0, "%s", text); }
  void err(const char *text) override { (void)eprintf(fd, 0, 0, "%s", text); }

 private:
  int fd;
};

}  // namespace

void dbDumpFileset(int fd, StripeGroup *sgP, int filesetId, int snapId)
{
  TerminalPrinter p(fd);
  DumpFileset(&p, sgP, filesetId, snapId);
}

void dbPatchFileset(int fd, StripeGroup *sgP, const char *idWord, const char *field, const char *value)
{
  if (idWord == nullptr || field == nullptr || value == nullptr)
  {
    DoPatchHelp(fd);
    return;
  }
  int id = 0;
  if (!getInt(idWord, &id))
  {
    (void)cprintf(fd, 0, 0, "Invalid fileset id \"%s\".  Nothing written.\n", idWord);
    return;
  }
  TerminalPrinter p(fd);
  (void)DoPatchFileset(&p, sgP, id, field, value);
}
