#include "hostservices/CaddyCertificateCheck.h"

#include "async/Clock.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>

namespace tolvan::hostservices {
namespace {

using Expiry = std::chrono::system_clock::time_point;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr QLatin1StringView kBegin("-----BEGIN CERTIFICATE-----");
constexpr QLatin1StringView kEnd("-----END CERTIFICATE-----");

bool isBase64Character(char16_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Base64 as RFC 4648 has it: only its alphabet, padded to a multiple of four, "=" only at the end.
std::optional<QByteArray> strictBase64(const QString &text) {
    if (text.size() % 4 != 0) return std::nullopt;
    qsizetype padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == u'=') ++padding;
    for (qsizetype i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Character(text[i].unicode())) return std::nullopt;
    }
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return std::nullopt;
    return std::move(decoded.decoded);
}

// The first certificate block of a PEM file: the text between the first BEGIN marker and the
// first END marker after it, without any white space, as strict Base64, as one DER certificate.
std::optional<Certificate> certificateFromPEM(const QByteArray &bytes) {
    auto toUtf16 = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = toUtf16(bytes);
    if (toUtf16.hasError()) return std::nullopt;
    const auto begin = text.indexOf(kBegin);
    if (begin < 0) return std::nullopt;
    const auto bodyStart = begin + kBegin.size();
    const auto end = text.indexOf(kEnd, bodyStart);
    if (end < 0) return std::nullopt;
    QString body;
    body.reserve(end - bodyStart);
    for (qsizetype i = bodyStart; i < end; ++i) {
        if (!text[i].isSpace()) body += text[i];
    }
    const auto der = strictBase64(body);
    if (!der || der->isEmpty()) return std::nullopt;
    const auto *cursor = reinterpret_cast<const unsigned char *>(der->constData());
    Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())), &X509_free);
    // The whole block must be the one certificate.
    if (!certificate || cursor != reinterpret_cast<const unsigned char *>(der->constData()) + der->size())
        return std::nullopt;
    return certificate;
}

std::optional<Expiry> certificateNotAfter(const X509 &certificate) {
    const ASN1_TIME *notAfter = X509_get0_notAfter(&certificate);
    std::tm time{};
    if (!notAfter || ASN1_TIME_to_tm(notAfter, &time) != 1) return std::nullopt;
    using namespace std::chrono;
    const year_month_day day{year(time.tm_year + 1900), month(static_cast<unsigned>(time.tm_mon + 1)),
                             std::chrono::day(static_cast<unsigned>(time.tm_mday))};
    if (!day.ok()) return std::nullopt;
    return sys_days(day) + hours(time.tm_hour) + minutes(time.tm_min) + seconds(time.tm_sec);
}

}  // namespace

CaddyCertificateCheck::CaddyCertificateCheck(QString hostDataDirectory, const async::Clock &clock)
    : m_dataDirectory(std::move(hostDataDirectory)), m_clock(clock) {}

QString CaddyCertificateCheck::certificatesRoot() const {
    return QDir(m_dataDirectory).filePath(QStringLiteral("caddy-data/caddy/certificates"));
}

bool CaddyCertificateCheck::caddyCertificateNeedsRenewal(const std::string &host,
                                                         std::chrono::duration<double> within) const {
    const QString root = certificatesRoot();
    if (!QFileInfo(root).isDir()) return true;
    const QString fileName = QString::fromStdString(host) + QStringLiteral(".crt");
    std::optional<Expiry> latest;
    // Without QDir::Hidden the iterator neither lists hidden files nor enters hidden folders;
    // without QDir::System it lists no pipes or sockets, which a read could wait on for ever.
    QDirIterator items(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (items.hasNext()) {
        const QString path = items.next();
        if (items.fileName() != fileName) continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const auto certificate = certificateFromPEM(file.readAll());
        if (!certificate) continue;
        const auto expiry = certificateNotAfter(**certificate);
        if (!expiry) continue;
        if (!latest || *expiry > *latest) latest = expiry;
    }
    if (!latest) return true;
    const auto margin = std::chrono::duration_cast<std::chrono::system_clock::duration>(within);
    return *latest <= m_clock.wallTime() + margin;
}

}  // namespace tolvan::hostservices
