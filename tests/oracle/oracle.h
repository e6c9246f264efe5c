// oracle: the system libjpeg as an independent reference for the tests
// (to be written).
#ifndef VRJ_ORACLE_H
#define VRJ_ORACLE_H
#endif
