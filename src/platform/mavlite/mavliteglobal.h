/*
 * Marks symbols as exported while MAVLITE_BUILDING is defined, as imported otherwise.
 */
#pragma once

#include <QtGlobal>

#if defined(MAVLITE_BUILDING)
#define MAVLITE_EXPORT Q_DECL_EXPORT
#else
#define MAVLITE_EXPORT Q_DECL_IMPORT
#endif
