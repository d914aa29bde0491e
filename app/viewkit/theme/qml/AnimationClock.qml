// The views' one animation clock: a tick 30 times a second while at least one AnimationTick runs,
// none while nobody does. Every animation steps on the same tick, so that what moves on a screen
// changes in one frame instead of in one frame per animation.
pragma Singleton
import QtQuick

QtObject {
    id: clock
    // How many AnimationTicks run now; they keep it.
    property int users: 0
    readonly property bool running: ticker.running
    signal tick()

    property Timer ticker: Timer {
        id: ticker
        interval: 33; repeat: true
        running: clock.users > 0
        onTriggered: clock.tick()
    }
}
