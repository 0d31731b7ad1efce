// Linked into the suites of the thread-race checker's build only. Qt is not built with the
// checker, so the locks Qt takes are invisible to it (and scripts/tsan.supp has it ignore what
// Qt's own code does): data that the station guards with a QMutex, or reads once a thread has
// ended, would be reported as a race. These wrappers stand in for the Qt functions the station
// calls, call Qt's, and tell the checker what they mean: a QMutex taken or released; a signal
// sent, with what its sender did before, and a queued one received; a QThread waited for, after
// everything its thread did up to its last signal. The checker then sees the station's ordering as
// it is.

#include <QEvent>
#include <QMetaObject>
#include <QMutex>
#include <QThread>
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

namespace {

template <typename Function> Function qtFunction(const char* symbol) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

// Every signal sent, for the receiving end of a queued one, which cannot tell its sender.
char queuedSignals;

} // namespace

void QMutex::lock() noexcept {
    static const auto real = qtFunction<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    real(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) noexcept {
    static const auto real = qtFunction<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept {
    static const auto real = qtFunction<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    real(this);
}

void QMetaObject::activate(QObject* sender, const QMetaObject* object, int signal,
                           void** arguments) {
    static const auto real = qtFunction<void (*)(QObject*, const QMetaObject*, int, void**)>(
        "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    __tsan_release(sender);
    __tsan_release(&queuedSignals);
    real(sender, object, signal, arguments);
    __tsan_release(sender); // what Qt read of the sender while sending
}

// The receiving end of a queued signal: Qt delivers it to a widget as a QEvent::MetaCall, through
// QObject::event, and what its sender did before sending it comes before the slot.
bool QObject::event(QEvent* event) {
    static const auto real = qtFunction<bool (*)(QObject*, QEvent*)>("_ZN7QObject5eventEP6QEvent");
    if (event->type() == QEvent::MetaCall)
        __tsan_acquire(&queuedSignals);
    return real(this, event);
}

bool QThread::wait(QDeadlineTimer deadline) {
    static const auto real =
        qtFunction<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(this, deadline);
    if (ended)
        __tsan_acquire(static_cast<QObject*>(this));
    return ended;
}

bool QThread::wait(unsigned long time) {
    static const auto real = qtFunction<bool (*)(QThread*, unsigned long)>("_ZN7QThread4waitEm");
    const bool ended = real(this, time);
    if (ended)
        __tsan_acquire(static_cast<QObject*>(this));
    return ended;
}
