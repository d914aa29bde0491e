/*
 * Builds a self-signed certificate in memory with OpenSSL and returns it as PEM text. Each OpenSSL
 * result goes through one check that throws, and owning pointers free what was made so far.
 */
#include "PemFixtures.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tolvan::hostservices {
namespace {

// The function is part of the deleter's type, so the pointer stores no deleter and cannot be built
// without one.
template <class T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

void check(bool ok) {
    if (!ok) throw std::runtime_error("OpenSSL could not make the test certificate");
}

// One key for every certificate of the run: making keys is the slow part.
EVP_PKEY *testKey() {
    static Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    check(key != nullptr);
    // Only lent: the static pointer keeps ownership, so callers must not free it.
    return key.get();
}

}  // namespace

std::string pemCertificate(const std::string &host, std::chrono::system_clock::time_point notAfter) {
    Owned<X509, X509_free> certificate(X509_new());
    check(certificate != nullptr);
    const auto end = std::chrono::system_clock::to_time_t(notAfter);
    // The field counts from zero: 2 means X.509 v3.
    check(X509_set_version(certificate.get(), 2) == 1);
    check(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1);
    // Valid for the 90 days before the end.
    check(ASN1_TIME_set(X509_getm_notBefore(certificate.get()), end - 90 * 24 * 3600) != nullptr);
    check(ASN1_TIME_set(X509_getm_notAfter(certificate.get()), end) != nullptr);
    X509_NAME *name = X509_get_subject_name(certificate.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(host.c_str()), -1,
                                     -1, 0) == 1);
    check(X509_set_issuer_name(certificate.get(), name) == 1);
    check(X509_set_pubkey(certificate.get(), testKey()) == 1);
    // Comes last because the signature covers the fields set above. Success is the signature's
    // size, not 1.
    check(X509_sign(certificate.get(), testKey(), EVP_sha256()) > 0);

    Owned<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
    check(out && PEM_write_bio_X509(out.get(), certificate.get()) == 1);
    char *data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    // Copied, since data points into memory that out frees on return.
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace tolvan::hostservices
