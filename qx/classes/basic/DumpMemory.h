// A block of memory printed in hexadecimal and as characters, 16 bytes a
// line; runs of lines equal to the last one printed show as " ...".
#ifndef QX_CLASSES_BASIC_DUMPMEMORY_H
#define QX_CLASSES_BASIC_DUMPMEMORY_H

// One printed line goes to out(context, line).  Its '%' characters are
// doubled, because the default output (a null function) prints each line
// with printf, the line serving as the format.
typedef void (*DumpMemoryOut)(void *context, const char *line);

// Flags: one more line per 16-byte line with the 16-bit halves (2), the
// 32-bit words (4) or the 64-bit words (8) in host order; 0x10 starts the
// dump at the 16-byte boundary of the shown address at or before it.
const int DUMPMEM_HALVES = 0x2;
const int DUMPMEM_WORDS = 0x4;
const int DUMPMEM_DWORDS = 0x8;
const int DUMPMEM_ALIGN = 0x10;

// Prints len bytes at dataP, showing shownAddr as the address of the first
// byte.  The lines are whole 16-byte lines; bytes outside [dataP, dataP +
// len) are never read and show as blanks.
void DumpMemory(DumpMemoryOut out, void *context, const void *dataP, int len,
                unsigned long shownAddr, int flags);

#endif
