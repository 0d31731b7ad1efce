#include "board/cache.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace Board {

namespace {

// The memory freed since, given back to the system: glibc's malloc keeps what was freed in each
// thread's arena for later, and 32 workers' arenas keep hundreds of MB of answers long gone.
void giveBackFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// What an answer kept under `key` counts for.
size_t answerBytes(const QByteArray& key, const Answer& answer) {
    size_t bytes = AnswerCache::kEntryBytes + size_t(key.size()) + size_t(answer.body.size()) +
                   size_t(answer.contentType.size());
    for (const auto& header : answer.headers)
        bytes += size_t(header.first.size() + header.second.size());
    return bytes;
}

} // namespace

Answer AnswerCache::get(const QByteArray& key, const std::function<Answer()>& make) {
    std::promise<Answer> promise;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto now = m_now();
        auto found = m_entries.find(key);
        if (found != m_entries.end()) {
            Entry& entry = found->second;
            const bool usable = entry.made && now - entry.madeAt < given(entry);
            if (entry.made && now - entry.madeAt < m_keep)
                return *entry.made;
            if (entry.making && usable)
                return *entry.made;
            if (entry.making) {
                std::shared_future<Answer> pending = entry.pending;
                lock.unlock();
                return pending.get();
            }
            // Past being given, it is still kept for a refresh the database is too busy for.
            if (entry.made && now - entry.madeAt >= m_expire)
                dropAnswer(entry);
        } else {
            found = m_entries.emplace(key, Entry()).first;
        }
        found->second.making = true;
        found->second.pending = promise.get_future().share();
    }
    Answer answer;
    try {
        answer = make();
    } catch (...) {
        // Those waiting get the same failure; nothing is kept.
        std::lock_guard<std::mutex> lock(m_mutex);
        promise.set_exception(std::current_exception());
        const auto found = m_entries.find(key);
        if (found != m_entries.end())
            erase(found);
        throw;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto now = m_now();
    auto found = m_entries.find(key);
    if (found == m_entries.end())
        found = m_entries.emplace(key, Entry()).first;
    Entry& entry = found->second;
    if (answer.status >= 500 && answer.overloaded && entry.made &&
        now - entry.madeAt < m_keep + m_busyStale) {
        entry.making = false;
        entry.busy = true;
        entry.pending = std::shared_future<Answer>();
        promise.set_value(*entry.made);
        return *entry.made;
    }
    promise.set_value(answer);
    const size_t bytes = answerBytes(key, answer);
    if (answer.status >= 500 || answer.body.size() > kMaxKeptBytes || bytes > m_maxBytes) {
        erase(found);
    } else {
        keepAnswer(found, answer, now);
        entry.making = false;
        entry.busy = false;
        entry.pending = std::shared_future<Answer>();
        trim(now);
    }
    if (m_dropped >= kGiveBackAfterBytes) {
        m_dropped = 0;
        lock.unlock();
        giveBackFreedMemory();
    }
    return answer;
}

size_t AnswerCache::keptBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

size_t AnswerCache::keptAnswers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_order.size();
}

void AnswerCache::keepAnswer(Entries::iterator found, const Answer& answer, Clock::time_point now) {
    Entry& entry = found->second;
    dropAnswer(entry);
    entry.made = answer;
    entry.madeAt = now;
    entry.bytes = answerBytes(found->first, answer);
    entry.order = m_order.insert(m_order.end(), found->first);
    m_bytes += entry.bytes;
}

void AnswerCache::dropAnswer(Entry& entry) {
    if (!entry.made)
        return;
    entry.made.reset();
    m_bytes -= entry.bytes;
    m_dropped += entry.bytes;
    entry.bytes = 0;
    m_order.erase(entry.order);
}

void AnswerCache::erase(Entries::iterator found) {
    dropAnswer(found->second);
    m_entries.erase(found);
}

void AnswerCache::trim(Clock::time_point now) {
    // The newest answer, just kept, stays: it fits the bound by itself.
    while (m_order.size() > 1) {
        const auto found = m_entries.find(m_order.front());
        Entry& entry = found->second;
        if (now - entry.madeAt < m_expire && m_bytes <= m_maxBytes)
            break;
        // One being made again keeps its entry for those waiting on it.
        if (entry.making)
            dropAnswer(entry);
        else
            erase(found);
    }
}

} // namespace Board
