#include "core/ControllerDeviceProfile.h"
#include "core/DisplayCatalog.h"
#include "core/DisplaySelection.h"
#include "core/HostReadiness.h"
#include "core/RemoteClipboardCommand.h"
#include "core/RemoteDesktop.h"
#include "core/RemoteDisplay.h"
#include "core/RemoteSystemAction.h"

#include "DecodeFailure.h"
#include "RoundTripCase.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace tolvan::protocol {
namespace {

using namespace decodetest;
using namespace roundtrip;
using Kind = DecodingError::Kind;

const Uuid kRequest = *Uuid::parse("16FD2706-8BAF-433B-82EB-8C7FADA847DA");
constexpr const char *kRequestText = "16FD2706-8BAF-433B-82EB-8C7FADA847DA";

std::string withRequest(const char *rest) {
    return std::string(R"({"requestID":")") + kRequestText + "\"" + rest;
}

TEST(DataChannelRecords, WriteAndReadTheirJsonForm) {
    const std::string copy = withRequest(R"(,"operation":"copy"})");
    const std::string paste = withRequest(R"(,"operation":"paste","text":""})");
    const std::string copied = withRequest(R"(,"operation":"copy","succeeded":true,"text":"hello"})");
    const std::string failed = withRequest(R"(,"operation":"paste","succeeded":false,"message":"Nothing to paste."})");
    expectRoundTrips({
        writesAndReads("CopyCommandWithoutText", RemoteClipboardCommand{kRequest, RemoteClipboardOperation::copy, {}},
                       copy.c_str()),
        writesAndReads("PasteCommandWithEmptyText",
                       RemoteClipboardCommand{kRequest, RemoteClipboardOperation::paste, std::string()}, paste.c_str()),
        writesAndReads("CopyResult", RemoteClipboardResult{kRequest, RemoteClipboardOperation::copy, true, "hello", {}},
                       copied.c_str()),
        writesAndReads("FailedResult",
                       RemoteClipboardResult{kRequest, RemoteClipboardOperation::paste, false, {}, "Nothing to paste."},
                       failed.c_str()),
        writesAndReads("MacProfile", ControllerDeviceProfile{ControllerDeviceFamily::mac, "Office"},
                       R"({"family":"mac","displayName":"Office"})"),
        writesAndReads("iPadProfileEmptyName", ControllerDeviceProfile{ControllerDeviceFamily::iPad, ""},
                       R"({"family":"iPad","displayName":""})"),
        writesAndReads(
            "Catalog",
            DisplayCatalog{{RemoteDisplay{1, "Built-in", 3024, 1964, 2.0, true},
                            RemoteDisplay{4294967295u, "Wide", 5120, 2160, 1.5, false}},
                           {RemoteDesktop{1, 1, "Desktop 1", true}, RemoteDesktop{1, 2, "Desktop 2", false}},
                           4294967295u},
            R"({"displays":[{"displayID":1,"name":"Built-in","pixelWidth":3024,"pixelHeight":1964,)"
            R"("scaleFactor":2.0,"isMain":true},{"displayID":4294967295,"name":"Wide","pixelWidth":5120,)"
            R"("pixelHeight":2160,"scaleFactor":1.5,"isMain":false}],"desktops":[{"displayID":1,"index":1,)"
            R"("name":"Desktop 1","isActive":true},{"displayID":1,"index":2,"name":"Desktop 2","isActive":false}],)"
            R"("activeDisplayID":4294967295})"),
        writesAndReads("EmptyCatalogNamingNoDisplay", DisplayCatalog{{}, {}, 7},
                       R"({"displays":[],"desktops":[],"activeDisplayID":7})"),
        writesAndReads("Selection", DisplaySelection{69733248}, R"({"displayID":69733248})"),
        writesAndReads("SystemAction", RemoteSystemAction::missionControl, R"("missionControl")"),
        writesAndReads(
            "Readiness",
            HostReadiness{PermissionState::granted, PermissionState::denied, PermissionState::restricted, true, false},
            R"({"screenCapture":"granted","accessibility":"denied","launchAtLogin":"restricted",)"
            R"("controlPlaneReachable":true,"transportReachable":false})"),
    });
}

TEST(DataChannelRecords, ClipboardTextIsKeptWhateverItsLength) {
    const std::string text(20000, 'x');
    const RemoteClipboardCommand command{kRequest, RemoteClipboardOperation::paste, text};
    EXPECT_EQ(decode<RemoteClipboardCommand>(parseJson(dumpJson(command.toJson())), {}).text, text);

    const auto nullText = decodeText<RemoteClipboardCommand>(withRequest(R"(,"operation":"paste","text":null})"));
    EXPECT_EQ(nullText.text, std::nullopt);
    const auto noMessage = decodeText<RemoteClipboardResult>(withRequest(R"(,"operation":"copy","succeeded":true})"));
    EXPECT_EQ(noMessage.message, std::nullopt);
    EXPECT_EQ(noMessage.text, std::nullopt);
}

TEST(DataChannelRecords, ReadingFailsOnAnyMissingOrMalformedMember) {
    expectFailures<RemoteClipboardCommand>({
        {withRequest(R"(,"operation":"cut"})").c_str(), Kind::DataCorrupted, "operation"},
        {withRequest(R"(,"operation":"Copy"})").c_str(), Kind::DataCorrupted, "operation"},
        {withRequest(R"(,"operation":"paste","text":5})").c_str(), Kind::TypeMismatch, "text"},
        {R"({"operation":"copy"})", Kind::KeyNotFound, "requestID"},
    });
    expectFailures<RemoteClipboardResult>(
        {{withRequest(R"(,"operation":"copy"})").c_str(), Kind::KeyNotFound, "succeeded"}});
    expectFailures<ControllerDeviceProfile>({
        {R"({"family":"Mac","displayName":"a"})", Kind::DataCorrupted, "family"},
        {R"({"family":"mac"})", Kind::KeyNotFound, "displayName"},
    });
    const char *display = R"("name":"a","pixelWidth":1,"pixelHeight":1,"scaleFactor":1,"isMain":true})";
    expectFailures<RemoteDisplay>({
        {(std::string(R"({"displayID":4294967296,)") + display).c_str(), Kind::DataCorrupted, "displayID"},
        {(std::string(R"({"displayID":-1,)") + display).c_str(), Kind::DataCorrupted, "displayID"},
        {(std::string(R"({"displayID":1.5,)") + display).c_str(), Kind::DataCorrupted, "displayID"},
        {R"({"displayID":1,"name":"a","pixelWidth":1.5,"pixelHeight":1,"scaleFactor":1,"isMain":true})",
         Kind::DataCorrupted, "pixelWidth"},
        {R"({"displayID":1,"name":"a","pixelWidth":1,"pixelHeight":1,"scaleFactor":"2","isMain":true})",
         Kind::TypeMismatch, "scaleFactor"},
    });
    expectFailures<DisplayCatalog>({
        {R"({"displays":[],"activeDisplayID":1})", Kind::KeyNotFound, "desktops"},
        {R"({"displays":[],"desktops":[{"displayID":1,"index":0.5,"name":"","isActive":true}],"activeDisplayID":1})",
         Kind::DataCorrupted, "desktops[0].index"},
        {R"({"displays":[],"desktops":[],"activeDisplayID":-1})", Kind::DataCorrupted, "activeDisplayID"},
    });
    expectFailures<RemoteSystemAction>({
        {R"("EndSession")", Kind::DataCorrupted, ""},
        {R"({"endSession":{}})", Kind::TypeMismatch, ""},
    });
    expectFailures<HostReadiness>({
        {R"({"screenCapture":"Granted","accessibility":"granted","launchAtLogin":"granted",)"
         R"("controlPlaneReachable":true,"transportReachable":true})",
         Kind::DataCorrupted, "screenCapture"},
        {R"({"screenCapture":"granted","accessibility":"granted","launchAtLogin":"granted","controlPlaneReachable":true})",
         Kind::KeyNotFound, "transportReachable"},
    });
}

TEST(DataChannelRecords, ScaleFactorTakesAnyNumber) {
    const auto display = decodeText<RemoteDisplay>(
        R"({"displayID":4294967295,"name":"a","pixelWidth":1,"pixelHeight":1,"scaleFactor":2,"isMain":true})");
    EXPECT_EQ(display.displayID, 4294967295u);
    EXPECT_EQ(display.scaleFactor, 2.0);
}

TEST(DataChannelRecords, RawStringEnumerationsMatchExactly) {
    EXPECT_EQ(enumFromRaw<ControllerDeviceFamily>("mac"), ControllerDeviceFamily::mac);
    EXPECT_EQ(enumFromRaw<ControllerDeviceFamily>("Mac"), std::nullopt);
    EXPECT_EQ(enumFromRaw<ControllerDeviceFamily>("iPhone"), ControllerDeviceFamily::iPhone);
    EXPECT_EQ(enumFromRaw<RemoteClipboardOperation>("paste"), RemoteClipboardOperation::paste);
    EXPECT_EQ(enumFromRaw<RemoteSystemAction>("hostSignedOut"), RemoteSystemAction::hostSignedOut);
    EXPECT_EQ(enumFromRaw<RemoteSystemAction>("refreshconnection"), std::nullopt);
    EXPECT_EQ(enumFromRaw<PermissionState>("restricted"), PermissionState::restricted);
    EXPECT_EQ(rawValue(RemoteSystemAction::refreshConnection), "refreshConnection");
    EXPECT_EQ(rawValue(PermissionState::unknown), "unknown");
    const std::unordered_set<ControllerDeviceFamily> families{ControllerDeviceFamily::iPad,
                                                              ControllerDeviceFamily::iPad};
    EXPECT_EQ(families.size(), 1u);
}

TEST(DataChannelRecords, DisplayIdentityEqualityAndHash) {
    const RemoteDisplay display{5, "Studio", 2560, 1440, 2.0, true};
    RemoteDisplay renamed = display;
    renamed.name = "Other";
    EXPECT_EQ(renamed.id(), display.id());
    EXPECT_NE(renamed, display);

    const RemoteDisplay zero{5, "Studio", 2560, 1440, 0.0, true};
    const RemoteDisplay negativeZero{5, "Studio", 2560, 1440, -0.0, true};
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(std::hash<RemoteDisplay>{}(zero), std::hash<RemoteDisplay>{}(negativeZero));

    const std::unordered_set<RemoteDisplay> displays{display, display, renamed};
    EXPECT_EQ(displays.size(), 2u);
}

TEST(DataChannelRecords, DesktopIdentityEqualityAndHash) {
    EXPECT_EQ((RemoteDesktop{1, 12, "", false}).id(), "1-12");
    EXPECT_EQ((RemoteDesktop{11, 2, "", false}).id(), "11-2");
    EXPECT_EQ((RemoteDesktop{5, -1, "", false}).id(), "5--1");
    EXPECT_EQ((RemoteDesktop{4294967295u, 1, "", false}).id(), "4294967295-1");

    const RemoteDesktop desktop{5, 2, "Desktop 2", true};
    RemoteDesktop inactive = desktop;
    inactive.isActive = false;
    EXPECT_EQ(inactive.id(), desktop.id());
    EXPECT_NE(inactive, desktop);
    const std::unordered_set<RemoteDesktop> desktops{desktop, desktop, inactive};
    EXPECT_EQ(desktops.size(), 2u);
}

struct ReadinessCase {
    const char *name;
    HostReadiness readiness;
    bool ready;
};

TEST(DataChannelRecords, ReadyOnlyWithEverythingGrantedAndReachable) {
    using enum PermissionState;
    const ReadinessCase cases[] = {
        {"AllGood", {granted, granted, granted, true, true}, true},
        {"TransportUnreachable", {granted, granted, granted, true, false}, false},
        {"ControlPlaneUnreachable", {granted, granted, granted, false, true}, false},
        {"ScreenCaptureUnknown", {unknown, granted, granted, true, true}, false},
        {"AccessibilityDenied", {granted, denied, granted, true, true}, false},
        {"LaunchAtLoginRestricted", {granted, granted, restricted, true, true}, false},
    };
    for (const auto &c : cases) EXPECT_EQ(c.readiness.isReady(), c.ready) << c.name;
    EXPECT_EQ(cases[0].readiness, (HostReadiness{granted, granted, granted, true, true}));
    EXPECT_NE(cases[0].readiness, cases[1].readiness);
}

}  // namespace
}  // namespace tolvan::protocol
