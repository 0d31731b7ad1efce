/*
 * Defines the lcStation category once; logging filter rules match it as "orvane.station".
 */
#include "app/stationlog.h"

Q_LOGGING_CATEGORY(lcStation, "orvane.station")
