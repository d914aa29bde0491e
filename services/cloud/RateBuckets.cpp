#include "RateBuckets.h"

#include <algorithm>
#include <iterator>

namespace tolvan::cloud {

RateBuckets::Bucket &RateBuckets::bucketOf(const std::string &key, std::int64_t nowMs) {
    const auto [found, fresh] = m_buckets.try_emplace(key, Bucket{m_rate.capacity, nowMs});
    auto &bucket = found->second;
    const std::int64_t refill = std::max<std::int64_t>(1, m_rate.refill.count());
    if (!fresh && nowMs > bucket.refilledAtMs) {
        const std::int64_t grown = (nowMs - bucket.refilledAtMs) / refill;
        bucket.tokens = std::min(m_rate.capacity, bucket.tokens + grown);
        bucket.refilledAtMs = bucket.tokens == m_rate.capacity ? nowMs : bucket.refilledAtMs + grown * refill;
    }
    return bucket;
}

bool RateBuckets::take(const std::string &key, std::int64_t nowMs) {
    auto &bucket = bucketOf(key, nowMs);
    if (bucket.tokens <= 0) return false;
    // A full bucket's next token grows from now on.
    if (bucket.tokens == m_rate.capacity) bucket.refilledAtMs = nowMs;
    --bucket.tokens;
    // Forgetting costs a pass over the buckets: done each time they have doubled.
    if (m_buckets.size() >= 2 * std::max<std::size_t>(m_sizeAtLastSweep, 512)) forgetFull(nowMs);
    return true;
}

void RateBuckets::giveBack(const std::string &key, std::int64_t nowMs) {
    auto &bucket = bucketOf(key, nowMs);
    bucket.tokens = std::min(m_rate.capacity, bucket.tokens + 1);
}

void RateBuckets::charge(const std::string &key, std::int64_t tokens, std::int64_t nowMs) {
    if (tokens <= 0) return;
    auto &bucket = bucketOf(key, nowMs);
    if (bucket.tokens == m_rate.capacity) bucket.refilledAtMs = nowMs;
    bucket.tokens = std::max(-m_rate.capacity, bucket.tokens - tokens);
}

void RateBuckets::forgetFull(std::int64_t nowMs) {
    for (auto it = m_buckets.begin(); it != m_buckets.end();) {
        const std::string key = it->first;
        const auto next = std::next(it);
        if (bucketOf(key, nowMs).tokens == m_rate.capacity) m_buckets.erase(it);
        it = next;
    }
    m_sizeAtLastSweep = m_buckets.size();
}

}  // namespace tolvan::cloud
