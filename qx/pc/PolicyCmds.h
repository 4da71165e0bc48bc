// The daemon's halves of the two policy commands, run on the file system's
// manager: list policy (qxlspolicy, code 51), which prints the installed
// policy file, and change policy (qxchpolicy, code 50), which validates a
// new policy text read from the tool and, when asked, stores it in a new
// policy file, makes that the installed one and sends it to every node
// that mounts the file system, each of which installs its rules.
#ifndef QX_PC_POLICYCMDS_H
#define QX_PC_POLICYCMDS_H

#include "qx/classes/basic/Errno.h"
#include "qx/pc/PolicyPelix.h"

class StripeGroup;

// The policy engine's messages to a command's tool: warnings and errors
// on its standard output, everything else on its standard error.
class CmdMsgThing : public MsgThing
{
 public:
  explicit CmdMsgThing(int fd) : fd(fd) {}
  void mtprintf(EWI kind, const char *text) override;

 private:
  int fd;
};

// argv: the tool's path, the device, then "-L" or nothing.  0, 19 (no
// file system), 22 (bad arguments), 231 (not the manager), 666 (panicked),
// 236 (no policies on this format), the permission's or the open's error,
// the read's error.
[[nodiscard]] Errno runQXListPolicy(int fd, StripeGroup *sgP, int argc, char **argv);
void usageQXListPolicy(int fd, const char *progPath);

// argv: the tool's path, the device, the policy's name, the text's length
// (1 .. 1048576, the text follows on the connection) and 0 (validate) or 1
// (validate and install).  0 once every mounting node has answered; 19,
// 22, 231, 666 (also: the send to the mounting nodes failed, the file
// system then panicked here), 236, 27 (too long), 12,
// the engine's validation error, the policy file's or the descriptor's
// errors.
[[nodiscard]] Errno runQXChangePolicy(int fd, StripeGroup *sgP, int argc, char **argv);

// The lines of a policy text as the listing prints them (without "-L" the
// header in plain words and the first line of the policy, with it the
// policy without the header), each through print; the last line is
// printed even without a final newline, and the text ends at its first NUL.
void listPolicyLines(const char *text, int length, bool full, void (*print)(void *argP, const char *line, int len),
                     void *argP);

// Puts both handlers into the dispatcher's table (daemon start-up).
void registerPolicyCommands();

#endif
