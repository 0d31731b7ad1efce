#pragma once

#include "board/answer.h"

#include <QByteArray>
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <list>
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
// database that went away shows at once.
//
// What it holds is bounded: an answer over kMaxKeptBytes is not kept, and all kept answers
// together take at most `maxBytes` (their bodies, headers and keys, and kEntryBytes each for
// the bookkeeping); past that the oldest made go first. An answer that can no longer be given in
// any case (made more than keep + the longer of stale and busyStale ago) is dropped as soon as a
// new answer is kept, so a board that only a few screens poll holds only what they ask; once
// 16 MB were dropped, the memory freed is given back to the system.
namespace Board {

class AnswerCache {
public:
    using Clock = std::chrono::steady_clock;

    // One answer kept at most, and all of them together by default: 64 answers of the largest
    // kept size, some 250 of a 30-day yield over 50 stations (about 250 KB), thousands of the
    // line now (about 30 KB); what a plant's screens poll is a few dozen.
    static constexpr int kMaxKeptBytes = 1 << 20;
    static constexpr size_t kMaxTotalBytes = size_t(64) << 20;
    static constexpr size_t kEntryBytes = 256;
    // Once answers of this many bytes were dropped, the memory freed is given back to the system.
    static constexpr size_t kGiveBackAfterBytes = size_t(16) << 20;

    // `now`: the clock, steady_clock's unless given (for tests).
    explicit AnswerCache(std::chrono::milliseconds keep,
                         std::chrono::milliseconds stale = std::chrono::milliseconds(10000),
                         std::chrono::milliseconds busyStale = std::chrono::milliseconds(60000),
                         size_t maxBytes = kMaxTotalBytes,
                         std::function<Clock::time_point()> now = nullptr)
        : m_keep(keep), m_stale(stale), m_busyStale(busyStale),
          m_expire(keep + std::max(stale, busyStale)), m_maxBytes(maxBytes),
          m_now(now ? std::move(now) : [] { return Clock::now(); }) {}

    // The answer for `key`: kept, being made, or made now by `make`.
    Answer get(const QByteArray& key, const std::function<Answer()>& make);

    // The bytes the kept answers count for, and how many answers are kept.
    size_t keptBytes() const;
    size_t keptAnswers() const;

private:
    struct Entry {
        std::optional<Answer> made; // the last answer made, and when
        Clock::time_point madeAt;
        bool making = false;                   // a request is making it again
        bool busy = false;                     // the last refresh found the database too busy
        std::shared_future<Answer> pending;    // while making with no answer to give meanwhile
        size_t bytes = 0;                      // what `made` counts for
        std::list<QByteArray>::iterator order; // its place in m_order while it holds `made`
    };
    using Entries = std::map<QByteArray, Entry>;

    // How long after it was made an answer may still be given.
    std::chrono::milliseconds given(const Entry& entry) const {
        return m_keep + (entry.busy ? m_busyStale : m_stale);
    }
    void keepAnswer(Entries::iterator found, const Answer& answer, Clock::time_point now);
    // Forgets the entry's answer (the entry stays); erases the entry with its answer.
    void dropAnswer(Entry& entry);
    void erase(Entries::iterator found);
    // The oldest answers, while they expired or while all take more than the bound.
    void trim(Clock::time_point now);

    std::chrono::milliseconds m_keep, m_stale, m_busyStale, m_expire;
    size_t m_maxBytes;
    std::function<Clock::time_point()> m_now;
    mutable std::mutex m_mutex;
    Entries m_entries;
    std::list<QByteArray> m_order; // the keys of the entries holding an answer, oldest made first
    size_t m_bytes = 0;
    size_t m_dropped = 0; // since memory was last given back
};

} // namespace Board
