/*
 * Gives each failure case the fixed sentence that the user sees; only an error reported by the
 * agent carries its own text, which service() passes through the private constructor.
 */
#include "hostservices/HostServiceSupervisorError.h"

namespace tolvan::hostservices {
namespace {

std::string textOf(HostServiceSupervisorError::Case c) {
    using Case = HostServiceSupervisorError::Case;
    switch (c) {
        case Case::service:
            // Empty because service() supplies the message; the public constructor given this case
            // leaves the text empty.
            return {};
        case Case::missingAgent:
            return "Tolvan Remote's bundled Host service is missing. Reinstall the app.";
        case Case::randomUnavailable:
            return "Could not create Host service credentials.";
        case Case::responseTimeout:
            return "The Host service did not respond in time.";
        case Case::agentExited:
            return "The Host service stopped unexpectedly.";
        case Case::invalidResponse:
            return "The Host service returned an invalid response.";
    }
    // Reached only by a value outside the enumerators, since every case above returns.
    return {};
}

}  // namespace

HostServiceSupervisorError::HostServiceSupervisorError(Case c) : m_case(c), m_text(textOf(c)) {}

HostServiceSupervisorError HostServiceSupervisorError::service(std::string message) {
    return HostServiceSupervisorError(Case::service, std::move(message));
}

}  // namespace tolvan::hostservices
