// STAND-IN until the daemon side of the administration commands exists:
// `eprintf`, an error message to the command tool that asked for it.  The
// real one sends through the tool's call-back connection to its standard
// error; here the text goes where cprintf sends a command client's text
// (cmdClientStandIn.h).  Replacing this pair of files
// changes no caller.
#ifndef QX_TASKING_EPRINTFSTANDIN_H
#define QX_TASKING_EPRINTFSTANDIN_H

// Prints the catalogue message (set, num) with `format` as its default.
// Client -1 discards the message; clients 1 and 2 print on the daemon's own
// standard output or standard error with the console time prefix.  With set
// and num both -1 (or both 0) the format is used as it is.  Returns the
// length of the text, or a negative value when it could not be formatted.
int eprintf(int client, int set, int num, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#endif
