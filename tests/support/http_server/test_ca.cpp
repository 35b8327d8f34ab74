/*
 * Builds a CA and a server certificate in memory with OpenSSL, then hands them to TLS servers. The
 * constructor makes both key pairs, self-signs the CA certificate, signs the server certificate
 * with it, and writes only the CA certificate to disk as PEM. Each step that fails a check throws
 * std::runtime_error. The destructor undoes the files first, then the OpenSSL objects.
 */
#include "support/http_server/test_ca.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// X509_add_ext stores a copy, so the extension made here is freed afterwards. `issuer` gives the
// context that values such as "keyid" are worked out from.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed CA certificate; otherwise a server certificate signed with
// `issuer_key`. The caller owns the result.
X509* make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    X509* cert = X509_new();
    check(cert != nullptr, "X509_new");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, so a slightly slow clock still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert;
    if (issuer == nullptr) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        // Copied from the issuer's subject key identifier, so the CA must already carry that
        // extension.
        add_ext(cert, signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field set above.
    check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

}  // namespace

TestCa::TestCa() {
    ca_key_ = EVP_EC_gen("P-256");
    server_key_ = EVP_EC_gen("P-256");
    check(ca_key_ != nullptr && server_key_ != nullptr, "key generation");
    ca_cert_ = make_cert(ca_key_, "ostrel test CA", 1, nullptr, nullptr);
    server_cert_ = make_cert(server_key_, "127.0.0.1", 2, ca_cert_, ca_key_);

    // A writable array, since mkdtemp replaces the X's in place.
    char dir[] = "/tmp/ostrel-test-ca-XXXXXX";
    check(mkdtemp(dir) != nullptr, "mkdtemp");
    dir_ = dir;
    ca_file_ = dir_ + "/ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    check(f != nullptr, "open ca.pem");
    const bool ok = PEM_write_X509(f, ca_cert_) == 1;
    std::fclose(f);
    check(ok, "write ca.pem");
}

TestCa::~TestCa() {
    // The file goes first: rmdir removes only empty directories.
    std::remove(ca_file_.c_str());
    ::rmdir(dir_.c_str());
    X509_free(server_cert_);
    X509_free(ca_cert_);
    EVP_PKEY_free(server_key_);
    EVP_PKEY_free(ca_key_);
}

SSL_CTX* TestCa::new_server_context() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "SSL_CTX_new");
    // The context takes its own references to certificate and key, so it may outlive this object.
    check(SSL_CTX_use_certificate(ctx, server_cert_) == 1, "use certificate");
    check(SSL_CTX_use_PrivateKey(ctx, server_key_) == 1, "use key");
    return ctx;
}

}  // namespace testsupport
