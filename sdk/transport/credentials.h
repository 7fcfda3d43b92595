// The application's credential files: their PEM blocks read and checked, and
// the certificates and key taken from them (BuildClientCredOption, sdk/dial.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace velkora::sdk::internal {

// The files a TLS channel was built from, to name them when a handshake fails
// and to make the probe's own handshake with.
struct CredentialFiles {
  std::string ca, cert, key;
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The certificate of each CERTIFICATE block of pem, without headers, that
// holds exactly one X.509 certificate: the blocks the credential option takes
// from the CA file.
std::vector<X509Ptr> Certificates(const std::string& pem);

// The private key of a PEM key file as OpenSSL reads it, never asking for a
// passphrase; null if there is none (OpenSSL's error queue says why).
PkeyPtr ReadPrivateKey(const std::string& pem);

}  // namespace velkora::sdk::internal
