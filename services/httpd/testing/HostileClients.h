#pragma once
#include "httpd/testing/RawConnection.h"
#include "httpd/testing/ServiceProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tolvan::httpd::testing {

// A service as the hostile-client tests meet it. Each service's tests instantiate the suite
// HostileClients with its own value.
struct ServiceUnderAttack {
    const char *name;
    bool tls = false;
    std::string normalPath;  // a GET that any client is answered 200 for
    // Starts the service with its data in `dir` and the given time-outs for a request and a TLS
    // handshake; returns once it listens.
    std::function<std::unique_ptr<ServiceProcess>(const std::string &dir, std::chrono::milliseconds timeout)> start;
};
void PrintTo(const ServiceUnderAttack &service, std::ostream *os);

// The service process under clients that do what no well-behaved client does; after each, a
// normal client must still be served and the service's memory must have stayed within a bound.
class HostileClients : public ::testing::TestWithParam<ServiceUnderAttack> {
protected:
    static constexpr std::chrono::milliseconds kTimeout{1500};

    void SetUp() override;
    void TearDown() override;

    RawConnection::Options clientOptions() const { return {.tls = GetParam().tls}; }
    std::unique_ptr<RawConnection> normalConnection() const;
    std::string normalRequest() const;
    // A normal client's request on a new connection is answered 200 within `deadline`.
    ::testing::AssertionResult servesANormalClient(std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
    // How far the service's peak memory has grown since it started serving.
    std::int64_t peakGrowthMiB() const;

    std::string m_dir;
    std::unique_ptr<ServiceProcess> m_service;
    std::uint16_t m_port = 0;
    std::int64_t m_baselineKiB = 0;
};

}  // namespace tolvan::httpd::testing
