/*
 * Writes certificate files of many shapes into a temporary data folder and checks whether
 * caddyCertificateNeedsRenewal() asks for a new certificate. Each case lists files with a path, a
 * body shape and the time left; bodyOf() makes a certificate for kHost and reformats or damages it
 * as asked. Expiry is counted from the manual clock's wall time, which the check is given too, so
 * the day the tests run on does not matter.
 */
#include "hostservices/CaddyCertificateCheck.h"
#include "PemFixtures.h"

#include "async/testing/ManualClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvan::hostservices {
namespace {

using namespace std::chrono_literals;
using days = std::chrono::days;

// 48 hours. One day left is inside the margin, three days are outside, and exactly 48 hours still
// asks for renewal.
constexpr std::chrono::seconds kMargin{172'800};
const std::string kHost = "203.0.113.7";
constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";

enum class Body {
    Pem,            // as OpenSSL writes it
    WithLabels,     // text before the block, as "openssl x509 -text" leaves it
    CrLf,           // Windows line endings
    OneLine,        // the Base64 unwrapped
    Narrow,         // wrapped at 16 columns
    Spaced,         // tabs and spaces inside the Base64
    BadBase64,      // one character outside the alphabet
    Truncated,      // one Base64 character missing
    NoBlock,        // no markers at all
    NoEnd,          // no end marker
    NotUtf8,        // a byte that is not UTF-8 in front
    ExpiredFirst,   // an expired certificate before this one
};

struct FileSpec {
    std::string path;  // below the certificates folder
    Body body;
    // Counted from the clock's time at the start of the test; negative for a certificate that has
    // already expired.
    std::chrono::seconds expiresIn;
};

struct RenewalCase {
    const char *name;
    std::vector<FileSpec> files;
    bool needsRenewal;
};
void PrintTo(const RenewalCase &c, std::ostream *os) { *os << c.name; }

// Returns the Base64 between the markers as one unbroken string. The size of kBegin includes its
// terminating null, hence the minus one.
std::string base64Of(const std::string &pem) {
    const auto start = pem.find(kBegin) + sizeof kBegin - 1;
    std::string text = pem.substr(start, pem.find(kEnd) - start);
    std::erase(text, '\n');
    return text;
}

std::string block(const std::string &inner) { return std::string(kBegin) + "\n" + inner + "\n" + kEnd + "\n"; }

// Puts the separator before each piece but the first: "abcde" at width 2 with "-" becomes
// "ab-cd-e". The last piece may be shorter.
std::string wrapped(const std::string &text, std::size_t width, const std::string &separator) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out += (i ? separator : "") + text.substr(i, width);
    return out;
}

std::string bodyOf(Body body, std::chrono::system_clock::time_point expiry, std::chrono::system_clock::time_point now) {
    const std::string pem = pemCertificate(kHost, expiry);
    const std::string b64 = base64Of(pem);
    switch (body) {
    case Body::Pem: return pem;
    case Body::WithLabels: return "subject=CN = " + kHost + "\nissuer=CN = " + kHost + "\n" + pem;
    case Body::CrLf: {
        std::string out;
        for (const char c : pem) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    }
    case Body::OneLine: return block(b64);
    case Body::Narrow: return block(wrapped(b64, 16, "\n"));
    // Ten is not a multiple of four, so the white space also falls inside groups of four Base64
    // characters.
    case Body::Spaced: return block(wrapped(b64, 10, "\t \n "));
    case Body::BadBase64: {
        std::string bad = b64;
        // Replaces a character instead of adding one, so the length stays valid and only the
        // alphabet is wrong.
        bad[bad.size() / 2] = '*';
        return block(wrapped(bad, 64, "\n"));
    }
    // Padded Base64 has a length divisible by four; one character less breaks that.
    case Body::Truncated: return block(wrapped(b64.substr(0, b64.size() - 1), 64, "\n"));
    case Body::NoBlock: return "no certificate here\n";
    case Body::NoEnd: return pem.substr(0, pem.find(kEnd));
    // The certificate behind these two bytes is intact, yet the case expects renewal: the whole
    // file is passed over.
    case Body::NotUtf8: return "\xff\xfe" + pem;
    // The valid certificate comes second, so a check that looked past the first block would give
    // the other answer.
    case Body::ExpiredFirst: return pemCertificate(kHost, now - days(1)) + pem;
    }
    return {};
}

class CaddyCertificateRenewal : public testing::TestWithParam<RenewalCase> {
protected:
    async::ManualClock clock;
    QTemporaryDir data;
    // Must stay below clock and data, since members are initialised in order of declaration and
    // this one uses both.
    CaddyCertificateCheck check{data.path(), clock};
};

TEST_P(CaddyCertificateRenewal, LatestReadableExpiryDecides) {
    // Taken once, so that all files of a case are dated from the same moment.
    const auto now = clock.wallTime();
    for (const auto &file : GetParam().files) {
        const QString path = check.certificatesRoot() + "/" + QString::fromStdString(file.path);
        // Folders are made only for listed files, so a case without files runs with no
        // certificates folder at all.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // The file is flushed and closed when out goes out of scope at the end of each round,
        // before the check reads it.
        out.write(QByteArray::fromStdString(bodyOf(file.body, now + file.expiresIn, now)));
    }
    EXPECT_EQ(check.caddyCertificateNeedsRenewal(kHost, kMargin), GetParam().needsRenewal);
}

// An issuer folder, a host folder, then the host's file. The cases below show that the file name
// decides, at whatever depth, while a host folder holding another file name does not count.
const std::string kCaddyPath = "acme-v02.api.letsencrypt.org-directory/203.0.113.7/203.0.113.7.crt";
const std::string kOtherIssuerPath = "acme.zerossl.com-v2-dv90/203.0.113.7/203.0.113.7.crt";

// Where a file should be ignored, it has 80 days left, so using it by mistake would turn the
// expected true into false. The address ending in .70 begins with the host's own text and catches
// a comparison by prefix.
INSTANTIATE_TEST_SUITE_P(
    Files, CaddyCertificateRenewal,
    testing::Values(
        RenewalCase{"NoCertificatesFolder", {}, true},
        RenewalCase{"ThreeDaysLeft", {{kCaddyPath, Body::Pem, days(3)}}, false},
        RenewalCase{"OneDayLeft", {{kCaddyPath, Body::Pem, days(1)}}, true},
        RenewalCase{"ExactlyAtTheMargin", {{kCaddyPath, Body::Pem, kMargin}}, true},
        RenewalCase{"OneSecondPastTheMargin", {{kCaddyPath, Body::Pem, kMargin + 1s}}, false},
        RenewalCase{"Expired", {{kCaddyPath, Body::Pem, -days(1)}}, true},
        RenewalCase{"LaterOfTwoIssuersDecides",
                    {{kCaddyPath, Body::Pem, days(1)}, {kOtherIssuerPath, Body::Pem, days(80)}}, false},
        RenewalCase{"BrokenFileBesideAGoodOne",
                    {{kCaddyPath, Body::BadBase64, days(80)}, {kOtherIssuerPath, Body::Pem, days(3)}}, false},
        RenewalCase{"AnyDepth", {{"a/b/c/d/203.0.113.7.crt", Body::Pem, days(80)}}, false},
        RenewalCase{"NameInOtherLetterCase", {{"acme/203.0.113.7/203.0.113.7.CRT", Body::Pem, days(80)}}, true},
        RenewalCase{"OtherHost", {{"acme/203.0.113.70/203.0.113.70.crt", Body::Pem, days(80)}}, true},
        RenewalCase{"FolderWithTheFileName", {{"acme/203.0.113.7.crt/203.0.113.7.crt", Body::Pem, days(80)}}, false},
        RenewalCase{"HostOnlyAsFolder", {{"acme/203.0.113.7/other.crt", Body::Pem, days(80)}}, true},
        RenewalCase{"HiddenFolder", {{".staging/203.0.113.7/203.0.113.7.crt", Body::Pem, days(80)}}, true},
        RenewalCase{"TextBeforeTheBlock", {{kCaddyPath, Body::WithLabels, days(80)}}, false},
        RenewalCase{"WindowsLineEndings", {{kCaddyPath, Body::CrLf, days(80)}}, false},
        RenewalCase{"Unwrapped", {{kCaddyPath, Body::OneLine, days(80)}}, false},
        RenewalCase{"WrappedNarrow", {{kCaddyPath, Body::Narrow, days(80)}}, false},
        RenewalCase{"TabsAndSpaces", {{kCaddyPath, Body::Spaced, days(80)}}, false},
        RenewalCase{"BadBase64", {{kCaddyPath, Body::BadBase64, days(80)}}, true},
        RenewalCase{"TruncatedBase64", {{kCaddyPath, Body::Truncated, days(80)}}, true},
        RenewalCase{"NoBlock", {{kCaddyPath, Body::NoBlock, days(80)}}, true},
        RenewalCase{"NoEndMarker", {{kCaddyPath, Body::NoEnd, days(80)}}, true},
        RenewalCase{"NotUtf8", {{kCaddyPath, Body::NotUtf8, days(80)}}, true},
        RenewalCase{"OnlyTheFirstBlockCounts", {{kCaddyPath, Body::ExpiredFirst, days(80)}}, true}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvan::hostservices
