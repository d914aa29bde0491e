#pragma once

namespace tolvan::permissions {

// What the desktop session lets this application do, as a probe finds it: capture the screen and
// post input events. Each call asks afresh and changes nothing. Main thread only.
class PermissionProbe {
public:
    struct Findings {
        bool screenCapture = false;
        bool eventPosting = false;
        friend bool operator==(const Findings &, const Findings &) = default;
    };

    virtual ~PermissionProbe() = default;
    virtual Findings probe() = 0;
};

}  // namespace tolvan::permissions
