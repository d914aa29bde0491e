#pragma once
#include "computername/ComputerName.h"

#include <QString>

#include <optional>

namespace tolvan::shell {

// The computer's name as the control plane takes it in an enrolment and the directory: at most
// 256 UTF-8 bytes, a longer name cut after the last whole character (grapheme) that fits, so
// that a long pretty host name does not block enrolment. Main thread only.
class BoundedComputerName final : public computername::ComputerName {
public:
    static constexpr qsizetype kMaxBytes = 256;

    // `name` must outlive this.
    explicit BoundedComputerName(const computername::ComputerName &name) : m_name(name) {}

    std::optional<QString> localizedName() const override;

    // `name` itself when its UTF-8 form has at most `maxBytes`, else its longest prefix of whole
    // characters that has.
    static QString cut(const QString &name, qsizetype maxBytes = kMaxBytes);

private:
    const computername::ComputerName &m_name;
};

}  // namespace tolvan::shell
