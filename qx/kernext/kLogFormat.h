// The module's own small formatters: the printf-like _doprnt behind
// assertion details, the packing of message-19 data, and the panic text.
// They call nothing but the C string functions, so unit tests run them
// outside the module.
#ifndef QX_KERNEXT_KLOGFORMAT_H
#define QX_KERNEXT_KLOGFORMAT_H

#include <stdarg.h>
#include <stdint.h>

struct MBELogSpecParms;

// Formats into out (outLen bytes with the NUL).  Conversions: d D u o x X
// (through printn) with an optional pad character (space or 0) and width
// (digits or *), c, and s, which a width w cuts after w + 1 characters.
// Any other character after % (a second %, the length letter l) is
// dropped and takes no argument.
void _doprnt(const char *format, va_list ap, char *out, int outLen);

// One 32-bit value in the base of the conversion letter (o 8, x and X 16
// with upper-case digits, else 10), padded to width; writes before end and
// returns the new position.
char *printn(int32_t value, char conv, char *out, char *end, char pad, int width);

// Packs the arguments of an error-log format into the record's data: 4
// bytes for %d; the width rounded up to a multiple of 4 for %h (bytes the
// argument points to) and for %s (the string padded with spaces; 64 without
// a width).  Fields that no longer fit in the 1024 bytes are left out.
void FillMailboxLogSpec(MBELogSpecParms *recP, const char *format, va_list ap);

// "file:line:retCode:reasonCode:ADDRESS:data:expression" into buf, with the
// file name after its last '/' and the address in upper-case hex (at least 8
// digits); cut to fit bufLen.
void formatPanicText(char *buf, int bufLen, const char *expression, const char *file,
                     unsigned line, int retCode, int reasonCode, const char *data,
                     uintptr_t symbolTableAddr);

#endif
