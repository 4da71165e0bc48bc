// The metadata debugger's number parsers and its storage pool argument.
//
// getInt and getInt64 read hexadecimal after "0x" or "0X" and signed
// decimal otherwise; a null token, or one that does not begin like a
// number, leaves the value as it was.  getDelta and getDelta64 read signed
// decimal only: a leading '+' or '-' marks the value as relative to the
// field it changes (the '-' stays, so the number is negative).  Text
// after the number is ignored.  Every parser answers whether it stored a
// value, so that a caller never uses one it did not get.
#ifndef QX_DEBUG_DBNUMBERS_H
#define QX_DEBUG_DBNUMBERS_H

#include <stdint.h>

class StripeGroup;

bool getInt(const char *tok, int *valP);
bool getInt64(const char *tok, int64_t *valP);
// Out of the 32-bit range: nothing stored, false.
bool getDelta(const char *tok, int *valP, unsigned *relativeP);
bool getDelta64(const char *tok, int64_t *valP, unsigned *relativeP);

// A storage pool id, or the index of a pool slot, as the pool id; -1 when
// it names neither.  File systems of format 900 and below have pool 0 only.
int getPoolId(StripeGroup *sgP, int value);

#endif
