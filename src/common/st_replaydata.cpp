/*
 * Registers the reply record with Qt's meta-types, which queued calls need to copy it.
 */
#include "st_replaydata.h"

int replayDataMetaTypeId()
{
    static const int id = qRegisterMetaType<ST_ReplayData>("ST_ReplayData");
    return id;
}
