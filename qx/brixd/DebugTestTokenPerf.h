// The debug command's token timing word, in test trees only
// (DebugTestTokenPerf.C).
#ifndef QX_BRIXD_DEBUGTESTTOKENPERF_H
#define QX_BRIXD_DEBUGTESTTOKENPERF_H

// `nThreads` workers acquire `nTokens` exclusive-write tokens of test
// objects of file system `sgName`: byte-range tokens when `tokenType`
// begins with b, inode tokens otherwise; a new object for each token when
// `sameOrNew` begins with n, else one object.  Prints the time they took;
// 0, or -1 when the file system is not found or has no token domain.
int MeasureTokenPerf(const char *sgName, int nThreads, int nTokens, const char *tokenType, const char *sameOrNew);
// "tokenperf THREADS FS TOKENS TYPE MODE" (the text after the word).
int debugTokenperfCommand(const char *text, const char *after);

#endif
