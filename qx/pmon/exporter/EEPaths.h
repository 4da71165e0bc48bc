// Where the events exporter listens on this node.
#ifndef QX_PMON_EXPORTER_EEPATHS_H
#define QX_PMON_EXPORTER_EEPATHS_H

// The named socket of monitor clients; tests point it elsewhere.
extern const char *eventsExporterNamedSocketFile;

#endif
