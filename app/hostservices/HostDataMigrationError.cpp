/*
 * Builds the text of a migration error once, at construction, so that what() can return a pointer
 * into the object without allocating.
 */
#include "hostservices/HostDataMigrationError.h"

namespace tolvan::hostservices {
namespace {

std::string prefixOf(HostDataMigrationError::Case c) {
    using Case = HostDataMigrationError::Case;
    switch (c) {
        case Case::databaseOpen:
            return "Unable to open existing Host data: ";
        case Case::databaseQuery:
            return "Unable to verify existing Host data: ";
        case Case::databaseBackup:
            return "Unable to migrate existing Host data: ";
        case Case::databaseReplace:
            return "Unable to activate migrated Host data: ";
    }
    // Reached only by a value outside the enumeration; the message then stands without a prefix.
    return {};
}

}  // namespace

// Relies on the members' declaration order: `message` has been moved into m_message by the time
// m_text is built from it.
HostDataMigrationError::HostDataMigrationError(Case c, std::string message)
    : m_case(c), m_message(std::move(message)), m_text(prefixOf(c) + m_message) {}

}  // namespace tolvan::hostservices
