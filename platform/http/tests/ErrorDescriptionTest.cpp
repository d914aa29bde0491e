#include "http/ErrorDescription.h"
#include "http/HttpError.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolvan::http {
namespace {

// A transport failure is told in the words of its class, not its detail; any other error in its
// own words; a thrown value that is no std::exception as unknown.
TEST(ErrorDescription, TellsEachFailureInTheWordsAUserSees) {
    const HttpError timedOut(HttpError::Kind::TimedOut, "QNetworkReply error 5 on https://example/x");
    const std::runtime_error own("The control plane refused the credential.");
    EXPECT_EQ(describeError(timedOut), "The request timed out.");
    EXPECT_EQ(describeError(own), "The control plane refused the credential.");
    EXPECT_EQ(describeError(std::make_exception_ptr(timedOut)), "The request timed out.");
    EXPECT_EQ(describeError(std::make_exception_ptr(own)), "The control plane refused the credential.");
    EXPECT_EQ(describeError(std::make_exception_ptr(42)), "Unknown error");
}

}  // namespace
}  // namespace tolvan::http
