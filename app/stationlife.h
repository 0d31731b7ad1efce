#pragma once

#include <memory>

class MainWindow;
class StationLock;

// The station's life once its window is up, until the operator closes the window or the system
// asks the station to end (SIGTERM or SIGINT on Linux, the session ending on Windows). Either way
// it ends as closing the window ends it: a run under way ends as aborted, every record still
// pending is written, and the station folder's lock is given back. Returns the status the
// process ends with.
int liveUntilEnd(std::unique_ptr<MainWindow> window, StationLock& lock);
