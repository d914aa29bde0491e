#pragma once
#include <QString>

namespace tolvan::log {

// Sends every Qt log message of the process to journald when the system runs it, and to standard
// error otherwise (or as well, when `alsoStandardError`). Called once by a program's entry before
// anything logs; `identifier` names the program in the journal.
void installSystemLog(const QString &identifier, bool alsoStandardError = false);

}  // namespace tolvan::log
