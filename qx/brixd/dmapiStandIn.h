// STAND-IN until the DMAPI events of file operations exist:
// ClusterConfiguration::dmGetSessRecoveryInfo, which collects nothing.
#ifndef QX_BRIXD_DMAPISTANDIN_H
#define QX_BRIXD_DMAPISTANDIN_H

#endif
