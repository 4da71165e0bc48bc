// STAND-INS for services of other subsystems that threads and locks call
// but that are not built yet.  Each entry names what it stands for; when
// that service exists, its callers switch to it and the entry goes away.
#ifndef QX_TASKING_THREADSTANDINS_H
#define QX_TASKING_THREADSTANDINS_H

// Shared segment header: the script directory it names.
const char *standInScriptDir();
void standInSetScriptDir(const char *dir);

#endif
