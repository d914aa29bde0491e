#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace tolvan::controlplane {

// What one participant may do in one media room.
struct MediaGrant {
    std::string identity;  // "client-<id>" for a controller, "host-<id>" for the host
    std::string room;
    bool canPublish = false;
    bool canSubscribe = true;
    bool canPublishData = true;
};

// Signs media room access tokens: HS256 JSON web tokens under the media server's API key and
// secret, with the claims iss (the key), sub (the identity), nbf, exp and the video grant.
class MediaAccessToken {
public:
    MediaAccessToken(std::string apiKey, std::string apiSecret, std::chrono::seconds lifetime = std::chrono::hours(6));

    std::string sign(const MediaGrant &grant, std::int64_t nowUnixSeconds) const;

private:
    std::string m_apiKey;
    std::string m_apiSecret;
    std::chrono::seconds m_lifetime;
};

}  // namespace tolvan::controlplane
