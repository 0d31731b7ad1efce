#include "board/cache.h"

namespace Board {

Answer AnswerCache::get(const QByteArray& key, const std::function<Answer()>& make) {
    std::promise<Answer> promise;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto now = Clock::now();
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
            if (entry.made && now - entry.madeAt >= m_keep + m_busyStale)
                entry.made.reset();
        } else {
            if (m_entries.size() >= kMaxEntries)
                sweep(now);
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
        m_entries.erase(key);
        throw;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (answer.status >= 500 && answer.overloaded) {
        auto found = m_entries.find(key);
        if (found != m_entries.end() && found->second.made &&
            Clock::now() - found->second.madeAt < m_keep + m_busyStale) {
            Entry& entry = found->second;
            entry.making = false;
            entry.busy = true;
            entry.pending = std::shared_future<Answer>();
            promise.set_value(*entry.made);
            return *entry.made;
        }
    }
    promise.set_value(answer);
    if (answer.status >= 500 || answer.body.size() > kMaxKeptBytes) {
        m_entries.erase(key);
    } else {
        Entry& entry = m_entries[key];
        entry.made = answer;
        entry.madeAt = Clock::now();
        entry.making = false;
        entry.busy = false;
        entry.pending = std::shared_future<Answer>();
    }
    return answer;
}

void AnswerCache::sweep(Clock::time_point now) {
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = !it->second.making && now - it->second.madeAt >= given(it->second)
                 ? m_entries.erase(it)
                 : std::next(it);
}

} // namespace Board
