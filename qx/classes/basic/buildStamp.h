// The build stamp that daemon and module compare before they talk
// (control command 122).  One object file serves every program and both
// module builds, so they always agree when built together.
#ifndef QX_CLASSES_BASIC_BUILDSTAMP_H
#define QX_CLASSES_BASIC_BUILDSTAMP_H

extern "C" const char kovaBuildDate[];
extern "C" const char kovaBuildTime[];

#endif
