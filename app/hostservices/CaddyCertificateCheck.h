#pragma once
#include <QString>

#include <chrono>
#include <string>

namespace tolvan::async {
class Clock;
}

namespace tolvan::hostservices {

// Tells whether the certificate that Caddy keeps for the public host is missing or expires
// soon. Caddy keeps its data in "caddy-data" of the host data directory, so its certificates
// lie below "caddy-data/caddy/certificates", one "<host>.crt" per host and issuer in folders of
// Caddy's own choosing.
//
// Reads a few small files on the caller's thread and never fails. The clock must outlive it.
class CaddyCertificateCheck {
public:
    // `hostDataDirectory` is the host services' data directory ("TolvanRemoteHostServices").
    CaddyCertificateCheck(QString hostDataDirectory, const async::Clock &clock);

    // True unless some "<host>.crt" below the certificates folder (at any depth, hidden files
    // and folders skipped, the name compared exactly) starts with a certificate whose notAfter
    // lies after now + `within`. With several files the latest expiry decides; in one file only
    // the first PEM certificate block counts. A file that cannot be read or holds no readable
    // certificate counts as missing.
    bool caddyCertificateNeedsRenewal(const std::string &host, std::chrono::duration<double> within) const;

    QString certificatesRoot() const;

private:
    QString m_dataDirectory;
    const async::Clock &m_clock;
};

}  // namespace tolvan::hostservices
