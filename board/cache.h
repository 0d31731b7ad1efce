#pragma once

#include "board/answer.h"

#include <QByteArray>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>

// The answers of the last moment, so that many clients polling the same page cost the database
// one query a period: an answer is kept for `keep` after it was made, and a request that comes
// while the same answer is being made waits for it instead of asking again. Answers of the
// database's trouble (5xx) are handed to those waiting and not kept; large ones are not kept.
namespace Board {

class AnswerCache {
public:
    explicit AnswerCache(std::chrono::milliseconds keep) : m_keep(keep) {}

    // The answer for `key`: kept, being made, or made now by `make`.
    Answer get(const QByteArray& key, const std::function<Answer()>& make);

    static constexpr int kMaxKeptBytes = 1 << 20;
    static constexpr size_t kMaxEntries = 4096;

private:
    struct Entry {
        std::shared_future<Answer> answer;
        bool made = false;
        std::chrono::steady_clock::time_point until;
    };
    void sweep(std::chrono::steady_clock::time_point now);

    std::chrono::milliseconds m_keep;
    std::mutex m_mutex;
    std::map<QByteArray, Entry> m_entries;
};

} // namespace Board
