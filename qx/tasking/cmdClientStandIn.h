// STAND-IN until the daemon side of the administration commands exists:
// `cprintf`, the output of a command to the command tool that asked for
// it.  The real one sends through the tool's call-back connection; here a
// command client's text goes to cmdClientSinkP.  Replacing this pair of
// files changes no caller.
#ifndef QX_TASKING_CMDCLIENTSTANDIN_H
#define QX_TASKING_CMDCLIENTSTANDIN_H

// Prints the catalogue message (set, num) with `format` as its default on
// the command tool's standard output.  Client -1 discards the message;
// clients 1 and 2 print on the daemon's own standard output or standard
// error with the console time prefix.  With set and num both -1 the format
// is used as it is.  Returns the length of the text, or a negative value
// when it could not be formatted.
int cprintf(int client, int set, int num, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Where the text for any other client goes: null (the default) prints it
// on the daemon's standard output.  Tests set it.
extern void (*cmdClientSinkP)(int client, const char *text);

#endif
