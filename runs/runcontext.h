#pragma once

#include "device/unitaddress.h"

#include <QString>
#include <atomic>

class RecordWriter;

// What a run reads and shares of the station while it runs on its own thread: where adb and the
// station folder are, the unit under test and where its records go, the check boxes as they stand,
// the bounds of its adb commands and of its second, the closing flag and the busy flag. The window
// owns one, keeps it up to date from its widgets and hands it to every runner it launches; tests
// set one up directly.
struct RunContext {
    // The adb beside the executable, and the station folder (config.ini, SoundFile/). A runner
    // takes both when it is made.
    QString adbPath;
    QString programFolder;

    // The unit under test as the last device poll listed it, set at each launch: its serial and
    // transport id, to which every adb call of the run is addressed, and its state.
    UnitAddress unit;
    QString unitState;

    // Where the runs' records go, and the writer that puts them there; no writer, no records.
    QString recordsFolder;
    RecordWriter* recordWriter = nullptr;
    // The station's name and line as its records give them ([Station] of config.ini); an empty
    // name is the computer's.
    QString stationName;
    QString stationLine;

    // The check boxes "弹窗提示" and "自动恢复出厂", read at the moment a run asks.
    std::atomic_bool popupNoticeChecked{true};
    std::atomic_bool autoResetChecked{false};

    // Set when the window closes: a run's command is killed and its pauses end.
    std::atomic_bool closing{false};

    // A run or a factory reset is under way: no other may start and the plan may not be edited.
    // The window sets it at a launch; the runner clears it with its last notification, once the
    // window has served everything the run sent.
    std::atomic_bool inTestProgress{false};

    // A run's commands whose output nobody reads (fa start, the push), the check after each test
    // that the speaker is still there, and the factory reset's fa stop. A runner takes them when
    // it is made; tests shorten them.
    std::atomic_int commandTimeoutMs{60000};
    std::atomic_int confirmTimeoutMs{10000};
    std::atomic_int resetTimeoutMs{15000};
    // The length of a run's second.
    std::atomic_int pauseSecondMs{1000};

    // A run's pause; it throws a Failure, ending the run, when the window closes.
    void pause(int seconds) const;
};
