// fake-adb: the adb that the station's tests and benchmark put in the station folder's bin/ (as
// bin/adb on Linux, bin\ADB.exe on Windows). Every call is recorded, and the test chooses what a
// call does by writing a script.
//
// The folder: the environment variable FAKE_ADB_DIR names it; without it the call fails with
// status 125. Relative file names below are taken inside it.
//
// Recording: each call appends one line to FAKE_ADB_DIR/calls: its arguments separated by tabs,
// then LF. The arguments are recorded as the call received them: on Linux argv's bytes as they
// are; on Windows the command line is taken as UTF-16 and written as UTF-8, as the real Windows
// adb client does, so that a command holding non-ASCII text reaches the speaker as UTF-8.
//
// The script, FAKE_ADB_DIR/script (UTF-8, read afresh by every call; no file means no rules), is
// made of lines. Blank lines and lines whose first non-blank character is # are skipped; leading
// blanks (indentation) do not count.
//
//   when PATTERN     starts a rule. PATTERN is compared with the call's arguments joined by single
//                    blanks: it matches when equal, or, if it ends in *, when the arguments begin
//                    with the text before the *. "when *" matches every call.
//   ACTION ARGS      every other line is an action of the rule above it: the action's name, one
//                    blank, then its arguments.
//
// adb's global options "-s SERIAL" and "-t ID" before the command are recorded with the call but
// are not part of what the patterns are compared with: "when shell fa start" matches
// "-s SPK0 -t 3 shell fa start" too.
//
// The first rule that matches the call is the only one that acts: its actions run in order, and
// the call ends with status 0 after the last (unless an action ended it). A rule without actions
// answers nothing and ends with status 0. A call that no rule matches gets adb's answers:
// "devices" (and "devices -l") prints the bytes of FAKE_ADB_DIR/devices if there is such a file,
// "get-state" prints the unit's state ("device") and a line end, any other call prints nothing;
// each ends with status 0.
//
// The units: FAKE_ADB_DIR/units, if there is such a file, lists the attached units, one a line:
// SERIAL STATE [TRANSPORT-ID] (blank-separated; no id, or 0, for an adb that lists none). It
// stands in for FAKE_ADB_DIR/devices: "devices" lists them as adb does ("SERIAL<TAB>STATE"),
// "devices -l" in adb's long form ("SERIAL" padded to 22 columns, the state, "product:spk
// model:SPK_1 device:spkdev" for a unit in state device, and "transport_id:N"). Before any rule,
// a call is addressed as adb addresses it, against the units (or, without that file, the lines
// of FAKE_ADB_DIR/devices, which have no transport ids) and fails as adb fails, with status 1:
//   -t N with no unit of that id:   "error: no device with transport id 'N'"
//   -s SERIAL with no such unit:    "error: device 'SERIAL' not found"
//   neither, with FAKE_ADB_DIR/units listing two units or none:
//                                   "error: more than one device/emulator",
//                                   "error: no devices/emulators found"
//   the unit found but not in state device: "error: device STATE"
// (with both -s and -t, adb goes by -t alone). The message goes to standard error, but for "push",
// where adb writes "adb: error: failed to get feature set: MESSAGE" to standard output. "devices",
// "kill-server", "start-server", "connect" and "version" are never addressed; nor is any call
// when neither file is there.
//
// TEXT is the rest of the line, kept as it stands but for the escapes \r \n \t \\ and \xNN (two
// hex digits); another backslash is an error. N, MS and CODE are decimal numbers; where N may be
// "forever" the action prints without end (until the reader goes away or the call is killed).
//
//   out TEXT          writes TEXT to the output (standard output unless "stderr" came before)
//   err TEXT          writes TEXT to standard error
//   stderr            the output of the actions after it goes to standard error
//   stdout            ... and back to standard output
//   line TEXT         a device line: TEXT and the line end the stations' Windows client delivers,
//                     CR CR LF (on Windows TEXT and CR LF through a text-mode output, which makes
//                     it CR CR LF as the real client's does; on Linux the same bytes written raw).
//                     TEXT should hold no line end of its own.
//   lines N TEXT      N device lines of TEXT (N may be "forever")
//   repeat N TEXT     TEXT N times, as it stands (N may be "forever"; "repeat forever y\n" is yes)
//   fill N C          N bytes of the one character C, no line end (a very long line)
//   cat FILE          the bytes of FILE
//   ticks MS N        N device lines, each the wall-clock time as in "stamp", MS ms apart
//   sleep MS          pauses MS milliseconds
//   wait FILE         holds until FILE exists; after 30 seconds it gives up, prints the device
//                     line "fake-adb: gave up waiting for FILE" to standard output and goes on
//   pid FILE          writes its process id to FILE
//   hang              writes its process id to the file "pid", then never ends
//   stamp FILE        writes the wall-clock time to FILE: seconds since the epoch with six
//                     decimals, no line end ("1765876543.123456")
//   exit CODE         ends the call with status CODE
//   crash             ends the call as a crash: SIGSEGV on Linux, on Windows status 0xC0000005
//                     (an access violation)
//   units TEXT        replaces FAKE_ADB_DIR/units with TEXT: a unit pulled, another plugged in, or
//                     the same unit back on a new connection, at this point of the call
//
// Everything written is flushed at the end of each action, so that a line reaches the station
// before the next pause. A script that cannot be read as above fails every call with status 125
// and a message on standard error naming the line.
//
// Example: the speaker test prints two lines and passes; "fa start" hangs; a poll finds the
// speaker gone.
//
//   when shell spk_test
//     line speaker 1kHz
//     line level 82dB [OK]
//   when shell fa start
//     hang
//   when get-state
//     err error: device offline\n
//     exit 1

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

constexpr long long forever = -1;
constexpr int waitBoundMs = 30000;
constexpr int failedStatus = 125;

std::string g_dir;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "fake-adb: %s\n", why.c_str());
    std::exit(failedStatus);
}

std::string inDir(const std::string& name) {
    const bool absolute =
        !name.empty() && (name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':'));
    return absolute ? name : g_dir + "/" + name;
}

#ifdef _WIN32
std::wstring wide(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring text(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &text[0], n);
    return text;
}

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(size_t(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &bytes[0], n, nullptr, nullptr);
    bytes.resize(bytes.size() - 1); // the terminating zero
    return bytes;
}
#endif

std::FILE* openFile(const std::string& path, const char* mode) {
#ifdef _WIN32
    return _wfopen(wide(path).c_str(), wide(mode).c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

bool readFile(const std::string& path, std::string& bytes) {
    std::FILE* file = openFile(path, "rb");
    if (!file)
        return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, n);
    std::fclose(file);
    return true;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* file = openFile(path, "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        fail("cannot write " + path);
    std::fclose(file);
}

bool fileExists(const std::string& path) {
    std::FILE* file = openFile(path, "rb");
    if (file)
        std::fclose(file);
    return file != nullptr;
}

// One write with the file opened for appending, so that calls running side by side (a poll
// beside a test command) never mix their lines.
void appendLine(const std::string& path, const std::string& line) {
#ifdef _WIN32
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool ok = file != INVALID_HANDLE_VALUE &&
                    WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr) &&
                    written == line.size();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
#else
    const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    const bool ok = file >= 0 && ::write(file, line.data(), line.size()) == ssize_t(line.size());
    if (file >= 0)
        ::close(file);
#endif
    if (!ok)
        fail("cannot record the call in " + path);
}

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> list;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; wargv && i < count; ++i)
        list.push_back(utf8(wargv[i]));
    LocalFree(wargv);
#else
    for (int i = 1; i < argc; ++i)
        list.emplace_back(argv[i]);
#endif
    return list;
}

long long processId() {
#ifdef _WIN32
    return static_cast<long long>(GetCurrentProcessId());
#else
    return static_cast<long long>(::getpid());
#endif
}

std::string wallClock() {
    using namespace std::chrono;
    const double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

void pause(long long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- Output ----

std::FILE* g_out = stdout;

void put(std::FILE* stream, const std::string& bytes) {
    // The reader has gone (the station killed the call or closed its end): nothing to go on for.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
        std::exit(1);
}

void flush(std::FILE* stream) {
    if (std::fflush(stream) != 0)
        std::exit(1);
}

// A device line needs text mode on Windows, where the C runtime turns its LF into CR LF; every
// other output is written as bytes.
void textMode(std::FILE* stream, bool text) {
#ifdef _WIN32
    flush(stream);
    _setmode(_fileno(stream), text ? _O_TEXT : _O_BINARY);
#else
    (void)stream;
    (void)text;
#endif
}

#ifdef _WIN32
const char* const deviceLineEnd = "\r\n";
#else
const char* const deviceLineEnd = "\r\r\n";
#endif

// `unit` written `count` times (or without end), in blocks of about 64 KB.
void putRepeated(std::FILE* stream, const std::string& unit, long long count) {
    if (unit.empty())
        return;
    const long long perBlock = std::max<long long>(1, 65536 / static_cast<long long>(unit.size()));
    std::string block;
    for (long long i = 0; i < perBlock; ++i)
        block += unit;
    if (count == forever)
        for (;;)
            put(stream, block);
    for (long long left = count; left >= perBlock; left -= perBlock)
        put(stream, block);
    block.resize(static_cast<size_t>(count % perBlock) * unit.size());
    put(stream, block);
}

void putDeviceLines(std::FILE* stream, const std::string& text, long long count) {
    textMode(stream, true);
    putRepeated(stream, text + deviceLineEnd, count);
    textMode(stream, false);
}

// ---- The script ----

enum class Kind {
    Out,
    Err,
    ToStderr,
    ToStdout,
    Line,
    Lines,
    Repeat,
    Fill,
    Cat,
    Ticks,
    Sleep,
    Wait,
    Pid,
    Hang,
    Stamp,
    Exit,
    Crash,
    Units
};

struct Action {
    Kind kind = Kind::Out;
    long long count = 0; // N, MS or CODE
    long long other = 0; // the second number of "ticks"
    std::string text;    // TEXT, C or FILE
};

struct Rule {
    std::string pattern;
    std::vector<Action> actions;
};

struct ScriptError {
    std::string what;
};

std::string unescape(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        ++i;
        if (next == 'r')
            bytes += '\r';
        else if (next == 'n')
            bytes += '\n';
        else if (next == 't')
            bytes += '\t';
        else if (next == '\\')
            bytes += '\\';
        else if (next == 'x' && i + 2 < text.size() &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            bytes += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            throw ScriptError{"unknown escape in \"" + text + "\""};
    }
    return bytes;
}

long long number(const std::string& word, bool foreverAllowed) {
    if (foreverAllowed && word == "forever")
        return forever;
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos ||
        word.size() > 15)
        throw ScriptError{"\"" + word + "\" is not a number"};
    return std::stoll(word);
}

// The first blank-separated word of `text`, taken off it.
std::string firstWord(std::string& text) {
    const size_t blank = text.find(' ');
    std::string word = text.substr(0, blank);
    text = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    return word;
}

Action parseAction(const std::string& name, std::string rest) {
    struct Form {
        const char* name;
        Kind kind;
        const char* arguments; // "" none, "T" TEXT, "F" FILE, "N" number, "N*" N or forever ...
    };
    static const Form forms[] = {
        {"out", Kind::Out, "T"},         {"err", Kind::Err, "T"},
        {"stderr", Kind::ToStderr, ""},  {"stdout", Kind::ToStdout, ""},
        {"line", Kind::Line, "T"},       {"lines", Kind::Lines, "N*T"},
        {"repeat", Kind::Repeat, "N*T"}, {"fill", Kind::Fill, "NC"},
        {"cat", Kind::Cat, "F"},         {"ticks", Kind::Ticks, "NN"},
        {"sleep", Kind::Sleep, "N"},     {"wait", Kind::Wait, "F"},
        {"pid", Kind::Pid, "F"},         {"hang", Kind::Hang, ""},
        {"stamp", Kind::Stamp, "F"},     {"exit", Kind::Exit, "N"},
        {"crash", Kind::Crash, ""},      {"units", Kind::Units, "T"},
    };
    for (const Form& form : forms) {
        if (name != form.name)
            continue;
        Action action;
        action.kind = form.kind;
        const std::string shape = form.arguments;
        if (shape.empty() && !rest.empty())
            throw ScriptError{name + " takes no arguments"};
        if (shape == "T") {
            action.text = unescape(rest);
        } else if (shape == "F") {
            if (rest.empty())
                throw ScriptError{name + " needs a file name"};
            action.text = rest;
        } else if (shape == "N") {
            action.count = number(rest, false);
        } else if (shape == "NN") {
            action.count = number(firstWord(rest), false);
            action.other = number(rest, false);
        } else if (shape == "N*T") {
            action.count = number(firstWord(rest), true);
            action.text = unescape(rest);
        } else if (shape == "NC") {
            action.count = number(firstWord(rest), false);
            action.text = unescape(rest);
            if (action.text.size() != 1)
                throw ScriptError{"fill needs one character"};
        }
        return action;
    }
    throw ScriptError{"unknown action \"" + name + "\""};
}

std::vector<Rule> parseScript(const std::string& text) {
    std::vector<Rule> rules;
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::string rest = line.substr(first);
        const std::string name = firstWord(rest);
        try {
            if (name == "when") {
                if (rest.empty())
                    throw ScriptError{"when needs a pattern"};
                rules.push_back(Rule{rest, {}});
            } else if (rules.empty()) {
                throw ScriptError{"an action before the first \"when\""};
            } else {
                rules.back().actions.push_back(parseAction(name, rest));
            }
        } catch (const ScriptError& error) {
            fail("script line " + std::to_string(number) + ": " + error.what);
        } catch (const std::exception&) { // a number beyond range
            fail("script line " + std::to_string(number) + ": a number out of range");
        }
    }
    return rules;
}

bool matches(const std::string& pattern, const std::string& call) {
    if (!pattern.empty() && pattern.back() == '*')
        return call.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == call;
}

[[noreturn]] void crash() {
    std::fflush(nullptr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 0xC0000005);
#else
    const rlimit noCore = {0, 0}; // no core file left behind in the test's folder
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
#endif
    std::abort();
}

void run(const Action& action) {
    switch (action.kind) {
    case Kind::Out:
        put(g_out, action.text);
        break;
    case Kind::Err:
        put(stderr, action.text);
        break;
    case Kind::ToStderr:
        g_out = stderr;
        break;
    case Kind::ToStdout:
        g_out = stdout;
        break;
    case Kind::Line:
        putDeviceLines(g_out, action.text, 1);
        break;
    case Kind::Lines:
        putDeviceLines(g_out, action.text, action.count);
        break;
    case Kind::Repeat:
        putRepeated(g_out, action.text, action.count);
        break;
    case Kind::Fill:
        putRepeated(g_out, action.text, action.count);
        break;
    case Kind::Cat: {
        std::string bytes;
        if (!readFile(inDir(action.text), bytes))
            fail("cannot read " + inDir(action.text));
        put(g_out, bytes);
        break;
    }
    case Kind::Ticks:
        for (long long i = 0; i < action.other; ++i) {
            putDeviceLines(g_out, wallClock(), 1);
            flush(g_out);
            pause(action.count);
        }
        break;
    case Kind::Sleep:
        pause(action.count);
        break;
    case Kind::Wait: {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(waitBoundMs);
        while (!fileExists(inDir(action.text)) && std::chrono::steady_clock::now() < deadline)
            pause(5);
        if (!fileExists(inDir(action.text)))
            putDeviceLines(stdout, "fake-adb: gave up waiting for " + action.text, 1);
        break;
    }
    case Kind::Pid:
        writeFile(inDir(action.text), std::to_string(processId()));
        break;
    case Kind::Hang:
        writeFile(inDir("pid"), std::to_string(processId()));
        std::fflush(nullptr);
        for (;;)
            pause(3600 * 1000);
    case Kind::Stamp:
        writeFile(inDir(action.text), wallClock());
        break;
    case Kind::Exit:
        std::fflush(nullptr);
        std::exit(int(action.count));
    case Kind::Crash:
        crash();
    case Kind::Units:
        writeFile(inDir("units"), action.text);
        break;
    }
    flush(stdout);
    flush(stderr);
}

// ---- The units ----

struct Unit {
    std::string serial;
    std::string state;
    long long transportId = 0;
};

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> list;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string::npos) {
        const size_t end = line.find_first_of(" \t\r", at);
        list.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return list;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The units file, if there is one; otherwise the device lines of the "devices" answer. False when
// there is neither: nothing to address against.
bool attachedUnits(std::vector<Unit>& units, bool& fromUnitsFile) {
    std::string text;
    fromUnitsFile = readFile(inDir("units"), text);
    if (fromUnitsFile) {
        for (const std::string& line : linesOf(text)) {
            const std::vector<std::string> w = words(line);
            if (w.size() < 2 || w[0][0] == '#')
                continue;
            Unit unit{w[0], w[1], 0};
            if (w.size() > 2)
                unit.transportId = std::atoll(w[2].c_str());
            units.push_back(unit);
        }
        return true;
    }
    if (!readFile(inDir("devices"), text))
        return false;
    for (std::string line : linesOf(text)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        units.push_back(Unit{line.substr(0, tab), line.substr(tab + 1), 0});
    }
    return true;
}

std::string listing(const std::vector<Unit>& units, bool longForm) {
    std::string text = "List of devices attached\n";
    for (const Unit& unit : units) {
        if (!longForm) {
            text += unit.serial + "\t" + unit.state + "\n";
            continue;
        }
        std::string serial = unit.serial;
        if (serial.size() < 22)
            serial.resize(22, ' ');
        text += serial + " " + unit.state;
        if (unit.state == "device")
            text += " product:spk model:SPK_1 device:spkdev";
        if (unit.transportId > 0)
            text += " transport_id:" + std::to_string(unit.transportId);
        text += "\n";
    }
    return text + "\n";
}

// Fails the call as adb does when it cannot reach the addressed unit.
[[noreturn]] void unreachable(const std::string& command, const std::string& message) {
    if (command == "push")
        put(stdout, "adb: error: failed to get feature set: " + message + "\n");
    else
        put(stderr, "error: " + message + "\n");
    std::fflush(nullptr);
    std::exit(1);
}

// The unit the call reaches, as adb picks it; the call fails as adb's does when there is none.
// Null when nothing is attached to address against.
const Unit* addressedUnit(const std::vector<Unit>& units, bool fromUnitsFile,
                          const std::string& command, const std::string& serial,
                          long long transportId) {
    const Unit* found = nullptr;
    if (transportId > 0) {
        for (const Unit& unit : units)
            if (unit.transportId == transportId)
                found = &unit;
        if (!found)
            unreachable(command,
                        "no device with transport id '" + std::to_string(transportId) + "'");
    } else if (!serial.empty()) {
        for (const Unit& unit : units)
            if (unit.serial == serial)
                found = &unit;
        if (!found)
            unreachable(command, "device '" + serial + "' not found");
    } else if (fromUnitsFile) {
        if (units.empty())
            unreachable(command, "no devices/emulators found");
        if (units.size() > 1)
            unreachable(command, "more than one device/emulator");
        found = &units.front();
    } else {
        return nullptr;
    }
    if (found->state != "device")
        unreachable(command, "device " + found->state);
    return found;
}

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const wchar_t* dir = _wgetenv(L"FAKE_ADB_DIR");
    if (dir && *dir)
        g_dir = utf8(dir);
#else
    if (const char* dir = std::getenv("FAKE_ADB_DIR"))
        g_dir = dir;
#endif
    if (g_dir.empty())
        fail("FAKE_ADB_DIR is not set");

    const std::vector<std::string> all = arguments(argc, argv);
    std::string record;
    for (size_t i = 0; i < all.size(); ++i)
        record += (i ? "\t" : "") + all[i];
    appendLine(inDir("calls"), record + "\n");

    // adb's global options that name the unit, then the command.
    std::string serial;
    long long transportId = 0;
    size_t first = 0;
    while (first + 1 < all.size() && (all[first] == "-s" || all[first] == "-t")) {
        if (all[first] == "-s")
            serial = all[first + 1];
        else
            transportId = std::atoll(all[first + 1].c_str());
        first += 2;
    }
    const std::vector<std::string> args(all.begin() + long(first), all.end());
    std::string call;
    for (size_t i = 0; i < args.size(); ++i)
        call += (i ? " " : "") + args[i];
    const std::string command = args.empty() ? std::string() : args[0];

    std::vector<Unit> units;
    bool fromUnitsFile = false;
    const bool attached = attachedUnits(units, fromUnitsFile);
    const Unit* unit = nullptr;
    if (attached && command != "devices" && command != "kill-server" && command != "start-server" &&
        command != "connect" && command != "version")
        unit = addressedUnit(units, fromUnitsFile, command, serial, transportId);

    std::string script;
    readFile(inDir("script"), script);
    for (const Rule& rule : parseScript(script)) {
        if (!matches(rule.pattern, call))
            continue;
        for (const Action& action : rule.actions)
            run(action);
        return 0;
    }

    if (command == "devices") {
        std::string answer;
        if (fromUnitsFile)
            put(stdout, listing(units, args.size() > 1 && args[1] == "-l"));
        else if (readFile(inDir("devices"), answer))
            put(stdout, answer);
    } else if (command == "get-state") {
        textMode(stdout, true);
        put(stdout, (unit ? unit->state : std::string("device")) + "\n");
        textMode(stdout, false);
    }
    flush(stdout);
    return 0;
}
