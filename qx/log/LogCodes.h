// The numbers the log's sources share: the reason a failed log I/O gives
// its panic, the stripe group exceptions the log raises and handles, and
// the id of the wait for the right to append.
#ifndef QX_LOG_LOGCODES_H
#define QX_LOG_LOGCODES_H

// Reason of a panic for failed log I/O.
inline constexpr int REASON_LOG_IO_FAILED = 3;
inline constexpr int SG_EXCEPTION_LOG_ALMOST_FULL = 7;
inline constexpr int SG_EXCEPTION_LOG_BUFFER_FULL = 8;
inline constexpr int WaitAppendRight = 25 * 1024 + 14;  // "wait for other append/reserve threads"

#endif  // QX_LOG_LOGCODES_H
