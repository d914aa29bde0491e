/*
 * Feeds single request lines to AgentRequest::parse and sorts what happens into an Outcome: one of
 * three commands, or one of two refusals told apart by exception type. The parameterised test runs
 * the table of lines through that sorting and also checks the text carried by a refusal. A
 * separate test looks inside a parsed route to see which values stay text and which become
 * numbers.
 */
#include "AgentRequest.h"
#include "HostServiceFailure.h"
#include "core/JsonCodec.h"

#include <gtest/gtest.h>

namespace tolvan::agent {
namespace {

enum class Outcome { ping, directPeerRoute, route, notJson, invalidRoute };

struct RequestCase {
    const char *name;
    std::string line;
    Outcome outcome;
    friend void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }
};

class RequestParsing : public testing::TestWithParam<RequestCase> {};

// An exception of another type is not caught here, so GoogleTest reports it as a failure of that
// row.
TEST_P(RequestParsing, ReadsTheCommandOrRefusesTheLine) {
    const auto &c = GetParam();
    Outcome outcome;
    try {
        const AgentRequest request = AgentRequest::parse(c.line);
        // Route is what remains when the other two alternatives do not hold, so a further command
        // type would be counted as a route here until it gets its own branch.
        outcome = std::holds_alternative<AgentRequest::Ping>(request.command)              ? Outcome::ping
                  : std::holds_alternative<AgentRequest::DirectPeerRoute>(request.command) ? Outcome::directPeerRoute
                                                                                          : Outcome::route;
    } catch (const protocol::DecodingError &e) {
        EXPECT_EQ(e.description(), "The given data was not valid JSON.");
        outcome = Outcome::notJson;
    } catch (const HostServiceFailure &e) {
        EXPECT_EQ(e.userText(), "The Mac's public route is invalid.");
        outcome = Outcome::invalidRoute;
    }
    EXPECT_EQ(outcome, c.outcome);
}

// `tcp` is pasted in as raw JSON, so the caller brings the quotes: R"("30001")" makes a string
// value, while plain 30001 makes a number, which the parser refuses. `extra` would go in just
// before the closing brace and needs its own leading comma.
std::string route(const std::string &tcp, const std::string &extra = "") {
    return R"({"command":"route","publicIPv4":"203.0.113.7","privateIPv4":"192.168.1.20","liveKitTCPPort":)" + tcp +
           R"(,"liveKitUDPPort":"40001")" + extra + "}";
}

// A bare string or number counts as not JSON, but an array gets past decoding and is refused as an
// invalid route. Extra keys are accepted while their values are strings; a number, object or null
// refuses the line even for a ping. Ports may have a plus sign and leading zeros, so "+0030001"
// passes, and the range runs from 0 to 65535, with 65536 the first value refused.
INSTANTIATE_TEST_SUITE_P(Lines, RequestParsing, testing::Values(
    RequestCase{"Ping", R"({"command":"ping"})", Outcome::ping},
    RequestCase{"PingWithExtraStringKey", R"({"command":"ping","note":"x"})", Outcome::ping},
    RequestCase{"DirectPeerRoute", R"({"command":"direct-peer-route"})", Outcome::directPeerRoute},
    RequestCase{"Route", route(R"("30001")"), Outcome::route},
    RequestCase{"RoutePortWithPlusAndZeros", route(R"("+0030001")"), Outcome::route},
    RequestCase{"RoutePortZero", route(R"("0")"), Outcome::route},
    RequestCase{"RoutePortMax", route(R"("65535")"), Outcome::route},
    RequestCase{"EmptyLine", "", Outcome::notJson},
    RequestCase{"Blanks", "   ", Outcome::notJson},
    RequestCase{"BareString", R"("ping")", Outcome::notJson},
    RequestCase{"BareNumber", "42", Outcome::notJson},
    RequestCase{"Truncated", R"({"command":"ping")", Outcome::notJson},
    RequestCase{"Array", R"(["ping"])", Outcome::invalidRoute},
    RequestCase{"NoCommand", R"({"publicIPv4":"203.0.113.7"})", Outcome::invalidRoute},
    RequestCase{"CommandInCapitals", R"({"command":"PING"})", Outcome::invalidRoute},
    RequestCase{"UnknownCommand", R"({"command":"stop"})", Outcome::invalidRoute},
    RequestCase{"ExtraNumberValue", R"({"command":"ping","n":1})", Outcome::invalidRoute},
    RequestCase{"NestedObject", R"({"command":"ping","o":{}})", Outcome::invalidRoute},
    RequestCase{"NullValue", R"({"command":null})", Outcome::invalidRoute},
    RequestCase{"InvalidUtf8IsReplacedNotRefused", "{\"command\":\"p\xffing\"}", Outcome::invalidRoute},
    RequestCase{"PortBeyond16Bits", route(R"("65536")"), Outcome::invalidRoute},
    RequestCase{"PortEmpty", route(R"("")"), Outcome::invalidRoute},
    RequestCase{"PortWithBlank", route(R"(" 30001")"), Outcome::invalidRoute},
    RequestCase{"PortNegative", route(R"("-1")"), Outcome::invalidRoute},
    RequestCase{"PortOnlyPlus", route(R"("+")"), Outcome::invalidRoute},
    RequestCase{"PortAsNumber", route("30001"), Outcome::invalidRoute},
    RequestCase{"RouteWithoutPrivateAddress",
                R"({"command":"route","publicIPv4":"203.0.113.7","liveKitTCPPort":"1","liveKitUDPPort":"2"})",
                Outcome::invalidRoute}),
    [](const auto &i) { return std::string(i.param.name); });

// Addresses come back character for character, zeros and plus sign included. Ports are converted
// as decimal, so "+080" becomes 80 and its leading zero does not mean octal.
TEST(RequestParsing, KeepsTheRouteValuesAsReceived) {
    const auto request = AgentRequest::parse(
        R"({"command":"route","publicIPv4":"203.0.113.007","privateIPv4":"+10.0.0.5","liveKitTCPPort":"+080","liveKitUDPPort":"65535"})");
    const auto &r = std::get<AgentRequest::Route>(request.command);
    EXPECT_EQ(r.publicIPv4, "203.0.113.007");
    EXPECT_EQ(r.privateIPv4, "+10.0.0.5");
    EXPECT_EQ(r.liveKitTCPPort, 80);
    EXPECT_EQ(r.liveKitUDPPort, 65535);
}

}  // namespace
}  // namespace tolvan::agent
