/*
 * Checks localizedName() against a table of file contents and host names. Each case gets its own
 * temporary directory, writes its text there if it has one, and passes the path and a lambda in
 * place of the default sources, so the computer's real name plays no part.
 */
#include "computername/MachineInfoComputerName.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvan::computername {
namespace {

struct NameCase {
    const char *name;
    const char *machineInfo;  // nullptr: no file
    std::optional<QString> hostName;
    std::optional<QString> expected;
};

class ComputerNameCases : public testing::TestWithParam<NameCase> {};

TEST_P(ComputerNameCases, PrettyNameElseHostName) {
    const auto &c = GetParam();
    QTemporaryDir dir;
    const auto path = dir.filePath("machine-info");
    // For nullptr the path names a file that was never created, so opening it fails; "" makes an
    // empty file, which opens but holds no assignment.
    if (c.machineInfo) {
        // The file closes at the end of this block, which flushes the text before localizedName()
        // reads it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.machineInfo);
    }
    const MachineInfoComputerName name(path, [&] { return c.hostName; });
    EXPECT_EQ(name.localizedName(), c.expected);
}

// After C++ unescaping, the first file holds \"Big\" and \$, and the expected name has lost those
// backslashes; the single-quoted one keeps its backslash.
INSTANTIATE_TEST_SUITE_P(
    MachineInfo, ComputerNameCases,
    testing::Values(
        // hostnamectl writes the pretty name double-quoted, escaping quotes, backslashes and "$".
        NameCase{"DoubleQuotedWithEscapes", "PRETTY_HOSTNAME=\"Ada's \\\"Big\\\" \\$Mac\"\nICON_NAME=computer\n",
                 "ada-host", QString("Ada's \"Big\" $Mac")},
        NameCase{"SingleQuoted", "PRETTY_HOSTNAME='Studio \\ Mac'\n", "h", QString("Studio \\ Mac")},
        NameCase{"Bare", "# set by hand\nPRETTY_HOSTNAME=Kitchen\n", "h", QString("Kitchen")},
        NameCase{"Unicode", "PRETTY_HOSTNAME=\"Jürgen’s Laptop\"\n", "h", QString::fromUtf8("Jürgen’s Laptop")},
        NameCase{"LastAssignmentWins", "PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "h", QString("Second")},
        NameCase{"BlankPrettyNameFallsBack", "PRETTY_HOSTNAME=\"  \"\n", "ada-host", QString("ada-host")},
        NameCase{"OtherKeysOnly", "ICON_NAME=computer-laptop\nPRETTY_HOSTNAMEX=No\n", "ada-host", QString("ada-host")},
        NameCase{"NoFile", nullptr, "ada-host", QString("ada-host")},
        NameCase{"NoNameAtAll", nullptr, std::nullopt, std::nullopt},
        NameCase{"BlankHostName", "", QString(" "), std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::computername
