// STAND-INS for the later subsystems that the shut-down and the signal
// handlers call and that are not built yet.  Each does nothing but trace
// its name and tell the test hook; the real ones replace these with the
// same names and signatures:
//
//   EventsExporterAnchor_term    EventsExporterAnchor::term (events
//                                exporter)
#ifndef QX_TASKING_CLEANUPCALLSSTANDIN_H
#define QX_TASKING_CLEANUPCALLSSTANDIN_H

void EventsExporterAnchor_term();

// Told the name of each stand-in called; tests set it.
extern void (*cleanupCallsStandInHookP)(const char *name);

#endif
