#pragma once
#include <chrono>
#include <string>

namespace tolvan::hostservices {

// A self-signed certificate made with OpenSSL for `host` that expires exactly at `notAfter`,
// as one PEM block wrapped at 64 columns with line feeds.
std::string pemCertificate(const std::string &host, std::chrono::system_clock::time_point notAfter);

}  // namespace tolvan::hostservices
