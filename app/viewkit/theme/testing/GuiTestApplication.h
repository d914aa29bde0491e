#pragma once

class QQmlEngine;

namespace tolvan::viewkit::theme {

// The one QML engine of a view test, prepared for the views' modules.
QQmlEngine &testEngine();

}  // namespace tolvan::viewkit::theme
