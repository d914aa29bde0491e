/*
 * Pairs each case of the registry's error with its fixed text, which the constructor copies into
 * the exception so that what() can point at it.
 */
#include "account/EndpointRegistryError.h"

namespace tolvan::account {
namespace {

const char *textOf(EndpointRegistryError::Case c) {
    using Case = EndpointRegistryError::Case;
    switch (c) {
    case Case::invalidEndpoint: return "The Mac published an invalid remote endpoint.";
    case Case::hostNotRegistered: return "No Mac is registered for this account. Sign in on the Mac first.";
    case Case::hostOffline: return "This Mac did not respond at its current public endpoint.";
    case Case::invalidResponse: return "Firebase returned an invalid endpoint record.";
    }
    // Reached only by a value outside the enumerators. It has to be a non-null pointer, because
    // m_text is built from it.
    return "";
}

}  // namespace

EndpointRegistryError::EndpointRegistryError(Case c) : m_case(c), m_text(textOf(c)) {}

}  // namespace tolvan::account
