#pragma once
// A throw-away certificate authority made at test time, and a server certificate it signed for
// 127.0.0.1 and localhost. Nothing is read from or kept on disk except the CA certificate,
// written to a temporary file for clients that take a file name.

#include <openssl/ssl.h>

#include <string>

namespace testsupport {

class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The PEM file holding the CA certificate.
    const std::string& ca_file() const { return ca_file_; }

    // A new server context presenting the server certificate; the caller frees it.
    SSL_CTX* new_server_context() const;

private:
    EVP_PKEY* ca_key_ = nullptr;
    X509* ca_cert_ = nullptr;
    EVP_PKEY* server_key_ = nullptr;
    X509* server_cert_ = nullptr;
    std::string dir_;
    std::string ca_file_;
};

}  // namespace testsupport
