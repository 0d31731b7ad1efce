#pragma once

#include <QLoggingCategory>
#include <QString>
#include <stdexcept>

// A failure raised by the station's own code. It takes the stack where it is raised, so that
// the diagnostic shows where things went wrong, not only where they were caught.
class Failure : public std::runtime_error {
public:
    explicit Failure(const QString& what);
    const QString& trace() const { return m_trace; }

private:
    QString m_trace;
};

// Logs one failure diagnostic in the category of its concern (standard error and the station's
// log file, see LogFile): the operation, what failed and the stack.
void reportFailure(const QLoggingCategory& category, const char* operation, const QString& what,
                   const QString& trace);

// What the failure being handled says: its text and, for the station's own, the stack where it
// was raised. Called only inside a catch block.
struct Caught {
    QString what;
    QString trace;
};
Caught caughtFailure() noexcept;

// Every action, handler, pane update and runner body runs through here: a failure ends the
// operation with a diagnostic logged in `category` and the window carries on. What the operation
// did before the failure stays done. Returns whether the body ran to its end.
template <class Body>
bool catchAll(const QLoggingCategory& category, const char* operation, Body&& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        const Caught caught = caughtFailure();
        reportFailure(category, operation, caught.what, caught.trace);
    }
    return false;
}
