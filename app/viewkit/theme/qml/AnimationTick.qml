// One animation's use of the shared AnimationClock: `triggered` on each of its ticks while
// `running`. The clock counts it as a user while it runs, and no longer once it stops or goes.
import QtQuick
import Tolvan.Theme

QtObject {
    id: user
    property bool running: false
    signal triggered()

    property bool counted: false
    function count(wanted) {
        if (wanted === counted)
            return
        counted = wanted
        AnimationClock.users += wanted ? 1 : -1
    }
    onRunningChanged: count(running)
    Component.onCompleted: count(running)
    Component.onDestruction: count(false)

    property Connections ticks: Connections {
        target: user.running ? AnimationClock : null
        function onTick() { user.triggered() }
    }
}
