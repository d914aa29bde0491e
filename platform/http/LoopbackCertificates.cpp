/*
 * Makes short chains of test certificates with OpenSSL: a self-signed authority, and server
 * certificates for the loopback addresses signed by it. Both kinds are built by one function and
 * leave as PEM text with their private keys. An authority is therefore handed on as PEM and parsed
 * again for each server certificate it signs. A failed step throws std::runtime_error.
 */
#include "http/LoopbackCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tolvan::http {

namespace {

struct FreeKey {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
    void operator()(X509 *x) const { X509_free(x); }
};
struct FreeBio {
    void operator()(BIO *b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Cert = std::unique_ptr<X509, FreeCert>;

// OpenSSL reports failure as 0 or, in some calls, a negative number; pointer results are passed in
// as comparisons, where false is 0.
void check(int ok, const char *what) {
    if (ok <= 0) throw std::runtime_error(std::string("certificates: ") + what + " failed");
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("certificates: key generation failed");
    return key;
}

void addExtension(X509 *cert, X509V3_CTX &ctx, int nid, const char *value) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext() stores a copy, so `ext` still belongs to this function and is freed below; -1
    // appends it.
    check(X509_add_ext(cert, ext, -1), "adding an extension");
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (self-signed without issuer).
Cert issue(EVP_PKEY *key, const char *commonName, long serial, X509 *issuer, EVP_PKEY *issuerKey, bool isCa,
           std::chrono::seconds validity) {
    Cert cert(X509_new());
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    check(X509_set_version(cert.get(), 2), "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial), "serial");
    // Starts an hour in the past, so a peer whose clock is slightly behind accepts it. The end is
    // counted from now, so a validity of -60 s gives a certificate that expired a minute ago.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.count())) != nullptr, "not after");
    check(X509_set_pubkey(cert.get(), key), "public key");
    X509_NAME *name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1,
                                     -1, 0),
          "subject");
    // Without an issuer the certificate names itself, so its subject has to be filled in before
    // the issuer name is copied from it.
    X509 *signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Lets the extensions below compute their values from these two certificates: "hash" needs the
    // public key set above, and "keyid" takes the issuer's key identifier, which an authority made
    // here has.
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), ctx, NID_subject_key_identifier, "hash");
    if (isCa) {
        // With a path length of 0 it can sign server certificates but no further authorities.
        addExtension(cert.get(), ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(cert.get(), ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), ctx, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), ctx, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), ctx, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), ctx, NID_ext_key_usage, "serverAuth");
        // Clients match the host they connect to against these names, so both loopback addresses
        // and "localhost" work.
        addExtension(cert.get(), ctx, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    }
    // Must come last: the signature covers all fields and extensions, and a later change would
    // invalidate it.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()), "signing");
    return cert;
}

std::unique_ptr<BIO, FreeBio> readable(const QByteArray &pemText) {
    // The BIO reads the bytes in place without copying them, so `pemText` must outlive it.
    std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pemText.constData(), static_cast<int>(pemText.size())));
    check(bio != nullptr, "PEM reading");
    return bio;
}

template <class Write>
QByteArray pem(Write write) {
    std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
    check(write(bio.get()), "PEM writing");
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own memory; the copy is made before the BIO is freed on return.
    return QByteArray(data, static_cast<qsizetype>(size));
}

}  // namespace

namespace {

QByteArray keyPem(EVP_PKEY *key) {
    // No cipher is given, so the key is written unencrypted and can be read without a passphrase.
    return pem([&](BIO *b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace

PemCertificate makeCertificateAuthority(const char *commonName, std::chrono::seconds validity) {
    const Key key = newKey();
    // Passing its own key as the issuer's, with no issuer, makes it self-signed.
    const Cert ca = issue(key.get(), commonName, 1, nullptr, key.get(), true, validity);
    return {pem([&](BIO *b) { return PEM_write_bio_X509(b, ca.get()); }), keyPem(key.get())};
}

PemCertificate issueLoopbackServerCertificate(const PemCertificate &ca, long serial, std::chrono::seconds validity) {
    const Cert caCert(PEM_read_bio_X509(readable(ca.certificate).get(), nullptr, nullptr, nullptr));
    const Key caKey(PEM_read_bio_PrivateKey(readable(ca.key).get(), nullptr, nullptr, nullptr));
    // PEM that cannot be parsed gives null, which is caught here before either is used for
    // signing.
    check(caCert && caKey, "reading the CA");
    const Key key = newKey();
    const Cert server = issue(key.get(), "127.0.0.1", serial, caCert.get(), caKey.get(), false, validity);
    return {pem([&](BIO *b) { return PEM_write_bio_X509(b, server.get()); }), keyPem(key.get())};
}

}  // namespace tolvan::http
