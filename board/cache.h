#pragma once

#include "board/answer.h"

#include <QByteArray>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>

// The answers of the last moment, so that many clients polling the same page cost the database
// one query a period: an answer is fresh for `keep` after it was made, and a request that comes
// while the same answer is being made waits for it instead of asking again. Once it is no longer
// fresh, the next request makes it again while the others are given the one before (for at most
// `stale` more), so that no client waits for a refresh on a busy server. A refresh that failed
// because the database was too busy (an overloaded 503) keeps the one before, given for up to
// `busyStale` after it was made while refreshes keep failing so, each tried again by the next
// request; other answers of the database's trouble (5xx)
// are handed to those waiting and not kept, and end the giving of the one before, so that a
// database that went away shows at once. Large answers are not kept.
namespace Board {

class AnswerCache {
public:
    explicit AnswerCache(std::chrono::milliseconds keep,
                         std::chrono::milliseconds stale = std::chrono::milliseconds(10000),
                         std::chrono::milliseconds busyStale = std::chrono::milliseconds(60000))
        : m_keep(keep), m_stale(stale), m_busyStale(busyStale) {}

    // The answer for `key`: kept, being made, or made now by `make`.
    Answer get(const QByteArray& key, const std::function<Answer()>& make);

    static constexpr int kMaxKeptBytes = 1 << 20;
    static constexpr size_t kMaxEntries = 4096;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::optional<Answer> made; // the last answer made, and when
        Clock::time_point madeAt;
        bool making = false;                // a request is making it again
        bool busy = false;                  // the last refresh found the database too busy
        std::shared_future<Answer> pending; // while making with no answer to give meanwhile
    };
    void sweep(Clock::time_point now);

    // How long after it was made an answer may still be given.
    std::chrono::milliseconds given(const Entry& entry) const {
        return m_keep + (entry.busy ? m_busyStale : m_stale);
    }

    std::chrono::milliseconds m_keep, m_stale, m_busyStale;
    std::mutex m_mutex;
    std::map<QByteArray, Entry> m_entries;
};

} // namespace Board
