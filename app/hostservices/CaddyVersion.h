#pragma once
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <stop_token>
#include <string_view>

namespace tolvan::async {
class Clock;
}

namespace tolvan::hostservices {

// The version of a Caddy executable, as its "caddy version" prints it.
struct CaddyVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;

    // Reads the first word of the output: "2.6.2" (Debian's build) or "v2.10.0 h1:..."; none
    // for anything else, such as "(devel)".
    static std::optional<CaddyVersion> parse(std::string_view output);
    // Runs `executable` with "version" and parses what it prints; none when it cannot be run,
    // fails, prints something else or takes longer than five seconds (it is then killed).
    // Throws async::Cancelled when `stop` stops. Main thread only.
    static QCoro::Task<std::optional<CaddyVersion>> read(std::stop_token stop, async::Clock &clock,
                                                        QString executable);

    // Whether Caddy's ACME issuer takes the "profile" property: 2.10 and later. Older ones
    // refuse a configuration that has it.
    bool acceptsAcmeProfiles() const { return major > 2 || (major == 2 && minor >= 10); }
};

}  // namespace tolvan::hostservices
