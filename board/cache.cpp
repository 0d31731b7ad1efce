#include "board/cache.h"

namespace Board {

Answer AnswerCache::get(const QByteArray& key, const std::function<Answer()>& make) {
    std::promise<Answer> promise;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        const auto found = m_entries.find(key);
        if (found != m_entries.end() && (!found->second.made || now < found->second.until)) {
            std::shared_future<Answer> answer = found->second.answer;
            lock.unlock();
            return answer.get();
        }
        if (m_entries.size() >= kMaxEntries)
            sweep(now);
        Entry& entry = m_entries[key];
        entry.answer = promise.get_future().share();
        entry.made = false;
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
    promise.set_value(answer);
    if (answer.status >= 500 || answer.body.size() > kMaxKeptBytes) {
        m_entries.erase(key);
    } else {
        Entry& entry = m_entries[key];
        entry.made = true;
        entry.until = std::chrono::steady_clock::now() + m_keep;
    }
    return answer;
}

void AnswerCache::sweep(std::chrono::steady_clock::time_point now) {
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = it->second.made && now >= it->second.until ? m_entries.erase(it) : std::next(it);
}

} // namespace Board
