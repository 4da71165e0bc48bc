// STAND-IN until trace records exist: the trace point of console messages.
// With trace records this becomes: enabled when the level of the trace
// class "basic" (2) is 1 or above, and the record is a class "basic" record
// that carries the text as its string.  consprintf is the only caller.
#ifndef QX_CLASSES_BASIC_CONSOLETRACESTANDIN_H
#define QX_CLASSES_BASIC_CONSOLETRACESTANDIN_H

// Where the records go for now: null (the default) means tracing is off.
extern void (*consoleTraceSinkP)(const char *text);

bool consoleTraceEnabled();
void consoleTraceRecord(const char *text);

#endif
