// The configuration file: "brix.cfg" in the configuration directory
// (ConfigDirP), a text of key lines ("pagepool 64M", "pagepool=64M",
// "pagepool:64M"), comments ("#") and node lists ("[node1, node2]",
// "[common]") that say which node the following key lines are for.  The
// daemon reads it twice at start-up: pass 1 before the shared segment
// exists (everything that sizes memory, pools and threads), pass 2 after
// it (the values kept in the segment and a few start-up values); then
// check_cfg adjusts dependent settings.  No value in the file stops the
// daemon: bad entries are reported and skipped, values out of range are
// clamped with a message, a number beyond the 32 bits of a plain key is
// refused with the range message.  Only an unreadable file is fatal.
#ifndef QX_TASKING_CONFIGFILE_H
#define QX_TASKING_CONFIGFILE_H

#include "qx/classes/basic/Errno.h"

// The file name within the configuration directory unless "-f" names
// another.
const char CFG_FILE_NAME[] = "brix.cfg";

// Reads the file and applies the keys of `pass` (1 or 2).  A null name does
// nothing.  0 when the file was read, whatever its lines held; -1 with
// message 18/5 when it could not be opened, sized, allocated or read.  The
// path (ConfigDirP, "/", fileName) is built on the first call and kept in
// configFileNameP; a failed read drops it, so the next call builds it
// again.
int parse_cfg(const char *fileName, int pass);

// Applies one key at run time as a line of the file would, whatever its
// pass: the value parsed with the key's parser, bounds and messages.  A
// value that does not parse (a boolean key's other words included) leaves
// the setting as it was and gives E_INVAL after the reader's message;
// E_NOENT for a name that is not a key (or one the file accepts and
// ignores); E_OK once applied.
[[nodiscard]] Errno cfgApplyKey(const char *lowerKey, const char *value);

// The adjustments of dependent settings after pass 2; always 0.
int check_cfg();

// Reports a bad configuration value that another part of the daemon found
// later: with a key name message 18/21, without message 18/20.
void cfg_error(const char *keyName, int value);

// A node list line ("[item, item ...]"): *appliesP becomes 1 when the
// first item is "common" or an item is one of this node's interface
// addresses, else 0.
void handleMultiNodeOverrideLine(char *text, unsigned *appliesP);

// The "envvar" value: pairs of name and value words, quoted words may hold
// blanks; sets each variable in the environment.  Always 0.
int setEnvvars(const char *value);


// The "trigger" value: pairs of trigger point name and count; arms each.
void triggerCommand(const char *value);

#endif
