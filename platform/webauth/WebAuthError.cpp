/*
 * Gives each error code its message, with a general text for codes it does not know, and keeps the
 * number for callers to branch on.
 */
#include "webauth/WebAuthError.h"

namespace tolvan::webauth {
namespace {

const char *describe(int code) {
    switch (code) {
        case code::canceledLogin:
            return "The authorisation was closed.";
        case code::superseded:
            return "Another authorisation took its place.";
    }
    return "The authorisation failed.";
}

}  // namespace

WebAuthError::WebAuthError(int code) : std::runtime_error(describe(code)), m_code(code) {}

}  // namespace tolvan::webauth
