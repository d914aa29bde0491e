#pragma once

class QQmlEngine;

namespace tolvan::accountviews {

// The one QML engine of a view test: the shared presenters are singleton instances, which Qt
// lets one engine use only.
QQmlEngine &testEngine();

}  // namespace tolvan::accountviews
