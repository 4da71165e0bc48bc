// Small text functions used throughout the daemon: splitting a text into
// fields in place, finding an option in a comma-separated option list,
// stripping a "/dev/" prefix and taking the next token of a line.
#ifndef QX_CLASSES_BASIC_TEXTPARSE_H
#define QX_CLASSES_BASIC_TEXTPARSE_H

#include <stddef.h>

// Splits `text` in place at `sep` into at most `max` fields, stored in
// fieldsPP; returns the count.  Empty fields between two separators are
// kept; one trailing separator is cut off; whatever follows the max-th
// field's separator is dropped.
int parseList(char *text, char sep, int max, char **fieldsPP);

// Finds the option `name` (a trailing '=' ignored) in a list of options
// "name" or "name=value" separated by commas.  The value of a match with
// '=' goes into valueP (at most size - 1 characters, terminated; set to
// the empty text first).  Returns the matching option in the list, or null
// (also for a null list or an empty name).
const char *parseOptions(const char *list, const char *name, char *valueP, size_t size);

// The path without a leading "/dev/" and any further '/' after it; a path
// not beginning with '/', a "/dev/nb..." path and "/dev/" itself are
// returned as they are.  Null gives null.
const char *bypassDevPrefix(const char *path);

// The next token at *cursorP after blanks, tabs and newlines, up to the
// first character of `delims`, which is replaced by a zero byte (the
// cursor moves past it).  At the end of the text the cursor stays on the
// terminating zero and the token is empty.
char *nextToken(char **cursorP, const char *delims);

#endif
