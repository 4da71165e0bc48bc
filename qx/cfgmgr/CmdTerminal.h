// Terminal I/O of a command: a command handler prints, asks and reads at
// the tool's terminal as a local program would.  Each call is a record on
// the call-back connection (CmdRecords.h); the tool prints its own
// catalogue text with the arguments it receives.
//
// The connection value `sock`: -1 no output at all; 1 and 2 the daemon's
// own standard output and standard error (the local time in ctime form and
// ": " before the text); any other value a call-back connection.
//
// cprintf, eprintf and ceprintf are also built into the command tools,
// where ceprintf, get_std_nls_str and get_strerror print and look up
// locally: they go through cmdTerminalCalls (below).
#ifndef QX_CFGMGR_CMDTERMINAL_H
#define QX_CFGMGR_CMDTERMINAL_H

#include <stdarg.h>

#include "qx/cfgmgr/CmdRecords.h"
#include "qx/classes/basic/Errno.h"

// Print on the tool's standard output (kind 1) or standard error (kind 2)
// the catalogue message (set, number) with `format` as its default.  With
// set and number both negative no catalogue text is looked up.  7 when the
// record exceeds 4040 bytes, E_BADMSG for a bad format or a short write;
// nothing is sent then.
[[nodiscard]] Errno cprintf(int sock, int set, int number, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
[[nodiscard]] Errno eprintf(int sock, int set, int number, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The common routine of the printing calls.
[[nodiscard]] Errno ceprintf(inMsgType kind, int answerLimit, int sock, int set, int number,
                             const char *format, va_list ap);

// A kind-1 or kind-2 record built into the caller's buffer, not sent.
[[nodiscard]] Errno cprintFormat(char *buf, unsigned size, int *lengthP, int answerLimit, int set,
                                 int number, const char *format, va_list ap);
[[nodiscard]] Errno eprintFormat(char *buf, unsigned size, int *lengthP, int answerLimit, int set,
                                 int number, const char *format, va_list ap);

// A yes/no question: *answerP 0 no, 1 yes, 2 "noall".  22 on the daemon's
// own output, E_BADMSG without a tool.
[[nodiscard]] Errno cgetyesno(int *answerP, int sock, int set, int number, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
[[nodiscard]] Errno cgetyesno_v(int *answerP, int sock, int set, int number, const char *format, va_list ap)
    __attribute__((format(printf, 5, 0)));
// Prompts and reads one line (at most bufLen bytes with the NUL) into buf.
[[nodiscard]] Errno cgets(char *buf, int bufLen, int sock, int set, int number, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
// The user edits `text` in the tool's editor; the result in buf.
[[nodiscard]] Errno cedits(char *buf, int bufLen, int sock, const char *text);
// Exactly len bytes of the tool's standard input into buf.
[[nodiscard]] Errno creads(char *buf, int len, int sock);
// The tool's text of a language item (host code), in a new buffer that the
// caller frees with free().
[[nodiscard]] Errno get_std_nls_str(int sock, int item, char **textP);
// The text of a host error number, from the tool or, for 1, 2 and -1,
// locally; a new buffer that the caller frees with free().
[[nodiscard]] Errno get_strerror(int sock, int hostErrno, char **textP);
// Without waiting: 50 once the tool has closed its end, else 0.  sock must
// be a connection.
[[nodiscard]] Errno chk_for_client_term(int sock);

// What ceprintf, get_std_nls_str and get_strerror do: the daemon's, which
// send to the tool over the call-back connection (the defaults,
// CmdTerminal.C), or a command tool's, which print and look up locally and
// which the tool puts in before main (cmdSupport.C, linked into every
// tool).  One definition of each call, chosen at run time.
struct CmdTerminalCalls
{
  Errno (*print)(inMsgType kind, int answerLimit, int sock, int set, int number, const char *format,
                 va_list ap);
  Errno (*nlsString)(int sock, int item, char **textP);
  Errno (*strError)(int sock, int hostErrno, char **textP);
};
extern CmdTerminalCalls cmdTerminalCalls;

// Puts these calls in where the thread library's services print at a
// command's terminal (qx/tasking/TerminalPrint.h).  Done before main in
// every program that links the terminal calls; a program that prints only
// through those services (a unit test of them) calls it itself.
void cmdTerminalInstall();

// The host C library's text of an error number into a new buffer (free()),
// "Error code %d" when the library has none: the local half of
// get_strerror, shared by the daemon and the tools.  12 without memory.
[[nodiscard]] Errno hostStrerror(int hostErrno, char **textP);

#endif
