#include "TokenSigner.h"

#include "PrivateFiles.h"

#include "core/JsonWebToken.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QCryptographicHash>
#include <QList>

#include <stdexcept>

namespace tolvan::cloud {
namespace {

constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

struct FreeBio {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct FreeMdCtx {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// A big-endian unsigned integer parameter of `key`, as RFC 7518 writes RSA key members.
QByteArray bigNumber(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("cannot read the signing key");
    QByteArray bytes(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(bytes.data()));
    BN_free(bn);
    return bytes;
}

}  // namespace

std::string claimText(const nlohmann::json &claims, const char *name) {
    const auto it = claims.find(name);
    return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<qint64> claimSeconds(const nlohmann::json &claims, const char *name) {
    const auto it = claims.find(name);
    if (it == claims.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return it->get<qint64>();
}

struct TokenSigner::Key {
    EVP_PKEY *pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

TokenSigner::TokenSigner(const QString &dataDir) : m_key(std::make_unique<Key>()) {
    const auto path = dataDir + "/identity/signing-key.pem";
    if (const auto pem = readFileBytes(path)) {
        const std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pem->constData(), static_cast<int>(pem->size())));
        m_key->pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        if (!m_key->pkey) throw std::runtime_error("cannot read " + path.toStdString());
    } else {
        m_key->pkey = EVP_RSA_gen(2048);
        if (!m_key->pkey) throw std::runtime_error("cannot make a signing key");
        const std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_PrivateKey(bio.get(), m_key->pkey, nullptr, nullptr, 0, nullptr, nullptr);
        char *data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        if (!writePrivateFile(path, QByteArray(data, static_cast<qsizetype>(size))))
            throw std::runtime_error("cannot write " + path.toStdString());
    }
    // The key id names the public key: the first 16 bytes of the SHA-256 of its DER form.
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(m_key->pkey, &der);
    if (length <= 0) throw std::runtime_error("cannot encode the public key");
    const auto digest = QCryptographicHash::hash(QByteArray(reinterpret_cast<const char *>(der), length),
                                                 QCryptographicHash::Sha256);
    OPENSSL_free(der);
    m_keyId = QString::fromLatin1(digest.left(16).toHex());
}

TokenSigner::~TokenSigner() = default;

QByteArray TokenSigner::sign(const nlohmann::json &claims) const {
    const nlohmann::json header{{"alg", "RS256"}, {"kid", m_keyId.toStdString()}, {"typ", "JWT"}};
    const auto input = QByteArray::fromStdString(header.dump()).toBase64(kBase64Url) + '.' +
                       QByteArray::fromStdString(claims.dump()).toBase64(kBase64Url);
    const std::unique_ptr<EVP_MD_CTX, FreeMdCtx> ctx(EVP_MD_CTX_new());
    size_t size = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_key->pkey) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char *>(input.constData()),
                       static_cast<size_t>(input.size())) != 1)
        throw std::runtime_error("cannot sign a token");
    QByteArray signature(static_cast<qsizetype>(size), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(input.constData()),
                       static_cast<size_t>(input.size())) != 1)
        throw std::runtime_error("cannot sign a token");
    signature.truncate(static_cast<qsizetype>(size));
    return input + '.' + signature.toBase64(kBase64Url);
}

std::optional<nlohmann::json> TokenSigner::verify(const QByteArray &token) const {
    // Any bytes at all may come here, from anyone: the reader never throws, and only a token of
    // our algorithm and key gets as far as the signature.
    const auto read = protocol::JsonWebToken::read(std::string_view(token.constData(), std::size_t(token.size())));
    if (!read || read->algorithm != "RS256" || read->keyId != m_keyId.toStdString()) return std::nullopt;
    const std::unique_ptr<EVP_MD_CTX, FreeMdCtx> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_key->pkey) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(read->signature.data()),
                         read->signature.size(), reinterpret_cast<const unsigned char *>(read->signingInput.data()),
                         read->signingInput.size()) != 1)
        return std::nullopt;
    return nlohmann::json::parse(read->claims.dump(), nullptr, false);
}

nlohmann::json TokenSigner::keySet() const {
    const auto b64 = [](const QByteArray &bytes) { return bytes.toBase64(kBase64Url).toStdString(); };
    return {{"keys",
             nlohmann::json::array({{{"kty", "RSA"},
                                     {"kid", m_keyId.toStdString()},
                                     {"use", "sig"},
                                     {"alg", "RS256"},
                                     {"n", b64(bigNumber(m_key->pkey, OSSL_PKEY_PARAM_RSA_N))},
                                     {"e", b64(bigNumber(m_key->pkey, OSSL_PKEY_PARAM_RSA_E))}}})}};
}

}  // namespace tolvan::cloud
