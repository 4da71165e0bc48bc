// A shared segment laid out by a node tool as the daemon creates one:
// pointer swizzling set from the module's kernel range, the first piece
// allocated and mapped through the window, the header written, the
// segment defined and registered.
#ifndef QX_TASKING_TESTS_TESTSEGMENT_H
#define QX_TASKING_TESTS_TESTSEGMENT_H

#include <stdint.h>

// Creates and registers a segment of kBytes in its first piece; prints
// "mkseg vaddr=... kvaddr=... vindex=... define=... register=..." (or
// "mkseg result=R") and returns the piece's daemon address, 0 on failure.
uint32_t makeTestSegment(uint32_t kBytes);

#endif
