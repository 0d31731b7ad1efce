/*
 * Defines lcDevice once for the program; Qt's logging rules match it as "orvane.device".
 */
#include "device/devicelog.h"

Q_LOGGING_CATEGORY(lcDevice, "orvane.device")
