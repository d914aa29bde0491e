// Feeds arbitrary bytes to every reader of the wire vocabulary. A reader either yields a whole
// value or throws DecodingError; anything else (a crash, another exception, a sanitizer report)
// is a finding. Whatever reads must also write and read back.
#include "core/ClientEnrollmentRequest.h"
#include "core/ControlPlaneErrorResponse.h"
#include "core/ControllerDeviceProfile.h"
#include "core/DisplayCatalog.h"
#include "core/DisplaySelection.h"
#include "core/HostConnectionHistory.h"
#include "core/HostConnectionState.h"
#include "core/HostEnrollmentRequest.h"
#include "core/HostReadiness.h"
#include "core/HostStatusResponse.h"
#include "core/HostTransferResponse.h"
#include "core/JsonCodec.h"
#include "core/LiveKitRouteRequest.h"
#include "core/MessageEnvelope.h"
#include "core/OnlineHost.h"
#include "core/PairedMac.h"
#include "core/RemoteClipboardCommand.h"
#include "core/RemoteInputEvent.h"
#include "core/RemoteSystemAction.h"
#include "core/ScreenReceipt.h"
#include "core/SessionConnection.h"
#include "core/SessionEndResponse.h"
#include "core/SessionRequest.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tolvan::protocol;

template <class T>
void readOne(const Json &value) {
    try {
        const T decoded = decode<T>(value, {});
        if constexpr (WritableRecord<T>) {
            (void)decode<T>(parseJson(dumpJson(encode(decoded))), {});
        }
    } catch (const DecodingError &) {
    }
}

template <class... T>
void readAll(const Json &value) {
    (readOne<T>(value), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Json value;
    try {
        value = parseJson(std::string_view(reinterpret_cast<const char *>(data), size));
    } catch (const DecodingError &) {
        return 0;
    }
    readAll<std::int64_t, std::uint64_t, std::uint16_t, float, Uuid, ServiceDate, Url, std::vector<Uuid>>(value);
    readAll<RemoteInputEvent, PointerTarget, ModifierMask, ScrollPhase, ScreenReceipt, HostConnectionState, SessionError>(value);
    readAll<HostEnrollmentRequest, HostEnrollmentResponse, ClientEnrollmentRequest, ClientEnrollmentResponse,
            HostTransferResponse, SessionRequest, SessionConnection, SessionEndResponse, HostStatusResponse, PairedMac,
            OnlineHost, OnlineHostsResponse, HostConnectionHistory, HostConnectionHistory::Entry, LiveKitRouteRequest, LiveKitRouteResponse,
            ControlPlaneErrorResponse>(value);
    readAll<RemoteClipboardCommand, RemoteClipboardResult, ControllerDeviceProfile, RemoteDisplay, RemoteDesktop,
            DisplayCatalog, DisplaySelection, RemoteSystemAction, HostReadiness>(value);
    readAll<MessageEnvelope<RemoteClipboardCommand>, MessageEnvelope<RemoteClipboardResult>,
            MessageEnvelope<ControllerDeviceProfile>, MessageEnvelope<DisplayCatalog>, MessageEnvelope<DisplaySelection>,
            MessageEnvelope<RemoteSystemAction>, MessageEnvelope<RemoteInputEvent>, MessageEnvelope<ScreenReceipt>>(value);
    return 0;
}
