#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tolvan::cloud {

// A token bucket for each key (an account, a client's address): each holds up to `capacity`
// tokens, starts full and gains one every `refill`; an action takes one (or more, as it cost),
// and is refused when none is left. A bucket that is full again is forgotten, so that only the keys that acted
// within the last capacity × refill are kept. Times are milliseconds on any clock the caller
// keeps to. Main thread only.
class RateBuckets {
public:
    struct Rate {
        std::int64_t capacity;
        std::chrono::milliseconds refill;
    };

    explicit RateBuckets(Rate rate) : m_rate(rate) {}

    // Takes a token of `key`'s bucket; false, taking nothing, when it is empty.
    bool take(const std::string &key, std::int64_t nowMs);
    // Gives back a token taken for an action that did not happen after all.
    void giveBack(const std::string &key, std::int64_t nowMs);
    // Takes `tokens` more for an action that cost more than one: the bucket may go below empty
    // (to minus its capacity at most), and takes nothing until it has grown above it again.
    void charge(const std::string &key, std::int64_t tokens, std::int64_t nowMs);

private:
    struct Bucket {
        std::int64_t tokens = 0;
        std::int64_t refilledAtMs = 0;  // when the next token began to grow
    };
    // The bucket of `key` brought up to `nowMs`.
    Bucket &bucketOf(const std::string &key, std::int64_t nowMs);
    void forgetFull(std::int64_t nowMs);

    Rate m_rate;
    std::unordered_map<std::string, Bucket> m_buckets;
    std::size_t m_sizeAtLastSweep = 0;
};

}  // namespace tolvan::cloud
