#pragma once
#include "httpd/testing/ServiceProcess.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvan::mediaserver::testing {

// `executable` (a livekit-server) started as the agent starts it on 127.0.0.1:7880, with the test
// key in a key file of `dir` and, when given, the test control on `controlPort`. Returns once it
// listens, or none when it did not start.
std::unique_ptr<httpd::testing::ServiceProcess> startMediaServer(const std::string &executable, const std::string &dir,
                                                                 std::optional<std::uint16_t> controlPort = std::nullopt);

}  // namespace tolvan::mediaserver::testing
