#pragma once
#include "viewer/ViewerInputSession.h"

#include <QCoro/QCoroTask>

#include <cstddef>
#include <deque>
#include <memory>

namespace tolvan::viewer {

// The viewer's one way to the session: commands go out one at a time, each after the previous
// send has finished, in the order given. While a send is under way the rest wait; a pointer move
// that would wait right behind another waiting move replaces it, so between two other commands
// only the newest move goes out and the backlog never grows with pointer motion. Nothing else is
// dropped, merged or reordered. Sends still waiting when the chain goes are made all the same
// (the release of held input is among them), so `session` is shared with them. Main thread only.
class InputSendChain {
public:
    explicit InputSendChain(std::shared_ptr<ViewerInputSession> session);
    ~InputSendChain();
    InputSendChain(const InputSendChain &) = delete;
    InputSendChain &operator=(const InputSendChain &) = delete;

    void enqueue(ViewerCommand command);
    // Commands given and not yet handed to the session.
    std::size_t waiting() const { return m_state->waiting.size(); }

private:
    struct State {
        std::shared_ptr<ViewerInputSession> session;
        std::deque<ViewerCommand> waiting;
        bool sending = false;
    };
    static QCoro::Task<> drain(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};

}  // namespace tolvan::viewer
