// The kinds of connection the events exporter serves.
#ifndef QX_PMON_EXPORTER_EECONNTYPE_H
#define QX_PMON_EXPORTER_EECONNTYPE_H

enum EEConnType : int
{
  eeDaemonPort = 0,    // handed over by node messaging
  eeNamedSocket = 1,   // the node's own monitor clients
  eeExporterPort = 2,  // the exporter's own TCP port
  eeRpcRequest = 3,    // one request on behalf of another node
  eeAdminRequest = 4,  // one request of the administration dump
};

#endif
