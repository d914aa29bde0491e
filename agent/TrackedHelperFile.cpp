#include "TrackedHelperFile.h"

#include "Files.h"

namespace tolvan::agent {

bool TrackedHelperFile::exists() const { return files::itemExists(m_path); }

std::vector<TrackedHostHelper> TrackedHelperFile::read() const {
    return protocol::decode<std::vector<TrackedHostHelper>>(protocol::parseJson(files::readAll(m_path)), {});
}

void TrackedHelperFile::write(const std::vector<TrackedHostHelper> &helpers) const {
    if (helpers.empty()) {
        if (exists()) files::remove(m_path);
        return;
    }
    files::writeAtomically(m_path, protocol::dumpJson(protocol::encode(helpers)));
    files::setMode(m_path, 0600);
}

}  // namespace tolvan::agent
