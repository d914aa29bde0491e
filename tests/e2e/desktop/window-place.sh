# Sourced by the desktop tests that look at where a window lies on DISPLAY.
# frame_of WINDOW: the window's frame (the window manager's decoration around it) as "X Y WIDTH
# HEIGHT", from its place on the screen and the frame extents the window manager gives it.
frame_of() {
    local x y w h left right top bottom
    read -r x y w h < <(xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
        /Width:/ {w = $NF} /Height:/ {h = $NF} END {print x, y, w, h}')
    read -r left right top bottom < <(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ,)
    echo $((x - ${left:-0})) $((y - ${top:-0})) $((w + ${left:-0} + ${right:-0})) $((h + ${top:-0} + ${bottom:-0}))
}
# in_work_area WINDOW: the window's frame lies in the desktop's work area (the screen less its
# panels, _NET_WORKAREA); says where both are when it does not.
in_work_area() {
    local fx fy fw fh ax ay aw ah
    read -r fx fy fw fh < <(frame_of "$1")
    read -r ax ay aw ah < <(xprop -root _NET_WORKAREA | sed -n 's/.*= //p' | tr -d , | awk '{print $1, $2, $3, $4}')
    [ "$fx" -ge "$ax" ] && [ "$fy" -ge "$ay" ] && [ $((fx + fw)) -le $((ax + aw)) ] && [ $((fy + fh)) -le $((ay + ah)) ] &&
        return 0
    echo "the frame ${fw}x${fh}+${fx}+${fy} reaches past the work area ${aw}x${ah}+${ax}+${ay}" >&2
    return 1
}
