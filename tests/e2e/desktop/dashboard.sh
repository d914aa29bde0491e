# Sourced by the desktop scripts that drive the dashboard's popover with xdotool on DISPLAY: where
# its controls are and how to tell what it shows. POPOVER_PNG names the scratch picture.
# The second host's row is the dashboard's last (the only Mac, online): its centre and its online
# dot, measured from the popover's bottom edge.
macs_row_x=170 macs_row_from_bottom=23 macs_dot_x=306
# near PNG X Y "R G B": the pixel is close to the colour (channels from 0 to 1).
near() {
    convert "$1" -format "%[fx:p{$2,$3}.r] %[fx:p{$2,$3}.g] %[fx:p{$2,$3}.b]" info: |
        awk -v colour="$4" '{ split(colour, c, " "); d = 0; for (i = 1; i <= 3; i++) d += ($i - c[i]) ^ 2; exit !(d < 0.06) }'
}
# The popover's window in `popover` and its place in px, py; fails when none shows.
find_popover() {
    local geometry X Y WIDTH HEIGHT SCREEN WINDOW
    popover=$(xdotool search --onlyvisible --name '^Tolvan Remote Panel$' | head -1) && [ -n "$popover" ] || return 1
    geometry=$(xdotool getwindowgeometry --shell "$popover") || return 1
    eval "$geometry"
    px=$X py=$Y
}
# until_popover TEST: reads the popover until TEST holds for its picture (a repaint follows a
# change of the view; the bound only guards a hang).
until_popover() {
    for _ in $(seq 1 200); do
        import -window "$popover" "$POPOVER_PNG" && "$1" "$POPOVER_PNG" && return 0
    done
    return 1
}
# macs_listed PNG: the popover's last row is an online Mac's (its dot is gold); sets popover_height.
macs_listed() {
    popover_height=$(identify -format %h "$1") &&
        near "$1" "$macs_dot_x" $((popover_height - macs_row_from_bottom)) "1 0.8 0.21"
}
