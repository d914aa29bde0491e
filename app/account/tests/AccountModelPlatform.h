#pragma once
#include "RecordingClock.h"
#include "account/AccountSessionModel.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "webauth/testing/FakeWebAuthenticator.h"

namespace tolvan::account {

// What the account model needs besides the identity client, as doubles: web authorisation
// without a browser, a scriptable account service on loopback, and an in-memory keychain.
struct AccountModelPlatform {
    RecordingClock clock;
    http::HttpTestServer server{clock.manual};
    http::NetworkHttpClient http{clock};
    webauth::FakeWebAuthenticator webAuth;
    keychain::InMemoryKeychain keychain;
    AppleSignInEndpoints apple{QUrl("https://appleid.example/auth/authorize"),
                               QUrl("https://functions.example/appleSignInCallback")};
    SecureRandom random = systemSecureRandom;

    AccountSessionPlatform platform() {
        return {webAuth, http, keychain, QUrl(server.baseUrl() + "/tolvanRemoteAccess"), apple, random};
    }
};

}  // namespace tolvan::account
