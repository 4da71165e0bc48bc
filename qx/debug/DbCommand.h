// The metadata debugger (command code 15): the command entry, which opens
// the file system for debugging, and the command loop, which reads lines
// at the tool's terminal, keeps a current item of every kind and runs the
// displays, the editor, compare, copy and the patch command.
#ifndef QX_DEBUG_DBCOMMAND_H
#define QX_DEBUG_DBCOMMAND_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// argv[1] the device, argv[2] on the debugger's words.
[[nodiscard]] Errno runQXDbFS(int fd, StripeGroup *sgP, int argc, char **argv);
// argc 0: interactive; otherwise the words are one command, run once.
void DoFSDump(int fd, StripeGroup *sgP, int argc, char **argv);
void DoHelp(int fd);
// The command's handler put in the dispatcher.
void registerDbFSCommand();

#endif
