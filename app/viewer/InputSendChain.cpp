#include "viewer/InputSendChain.h"

#include <type_traits>
#include <utility>

namespace tolvan::viewer {
namespace {

bool isPointerMove(const ViewerCommand &command) {
    const auto *event = std::get_if<protocol::RemoteInputEvent>(&command);
    return event && event->getIf<protocol::RemoteInputEvent::PointerMove>();
}

QCoro::Task<> send(ViewerInputSession &session, ViewerCommand command) {
    if (auto *event = std::get_if<protocol::RemoteInputEvent>(&command)) {
        co_await session.sendInput(std::move(*event));
    } else if (auto *copy = std::get_if<ClipboardRequest>(&command)) {
        co_await session.sendClipboardCommand(std::move(copy->command), std::move(copy->notice));
    } else {
        co_await session.pasteLocalClipboard();
    }
}

}  // namespace

InputSendChain::InputSendChain(std::shared_ptr<ViewerInputSession> session)
    : m_state(std::make_shared<State>(State{std::move(session), {}, false})) {}

// A drain under way keeps the state and finishes the waiting sends on its own.
InputSendChain::~InputSendChain() = default;

void InputSendChain::enqueue(ViewerCommand command) {
    auto &waiting = m_state->waiting;
    if (isPointerMove(command) && !waiting.empty() && isPointerMove(waiting.back())) {
        waiting.back() = std::move(command);
    } else {
        waiting.push_back(std::move(command));
    }
    if (!m_state->sending) {
        // Runs at once up to the first send that does not finish at once; the frame then lives
        // on by itself until the queue is empty.
        [[maybe_unused]] auto running = drain(m_state);
    }
}

QCoro::Task<> InputSendChain::drain(std::shared_ptr<State> state) {
    state->sending = true;
    while (!state->waiting.empty()) {
        ViewerCommand next = std::move(state->waiting.front());
        state->waiting.pop_front();
        co_await send(*state->session, std::move(next));
    }
    state->sending = false;
}

}  // namespace tolvan::viewer
