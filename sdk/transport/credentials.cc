// The credential option: the application's certificate, key and CA files read
// as PEM, checked, and made into the mutual-TLS credentials a channel dials with.
#include "sdk/dial.h"

#include <memory>
#include <sstream>
#include <unordered_set>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "sdk/base/file.h"
#include "sdk/transport/credentials.h"
#include "sdk/transport/platform.h"
#include "sdk/transport/quote.h"

namespace velkora::sdk {
namespace internal {
namespace {

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// A certificate, key or CA file, read as a regular file within the bound.
StatusOr<std::string> ReadWholeFile(std::string_view what, std::string_view path) {
  auto data = ReadRegularFile(std::string(path));
  if (!data) return FileStatus(what, path, data.error());
  return std::move(*data);
}

std::string OpenSslReason() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "unknown error";
}

// One PEM block of a file.
struct PemBlock {
  std::string name;
  bool has_headers = false;
  std::string headers;
  std::string der;
};

// Reads every well-formed PEM block of data; a malformed block is skipped.
std::vector<PemBlock> ReadPemBlocks(const std::string& data) {
  std::vector<PemBlock> blocks;
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return blocks;
  for (;;) {
    long before = BIO_pending(bio.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio.get(), &name, &header, &der, &len);
    std::unique_ptr<char, OpenSslFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpenSslFree> d(der);
    if (ok) {
      const bool has_headers = header != nullptr && header[0] != '\0';
      blocks.push_back({name, has_headers, has_headers ? header : "",
                        std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))});
      continue;
    }
    unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    // No further BEGIN line: done. Otherwise a broken block: go on after it.
    if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
    if (BIO_pending(bio.get()) <= 0 || BIO_pending(bio.get()) >= before) break;
  }
  return blocks;
}

// Whether the key that a key file offers (its first private key block) is
// encrypted: a PKCS #8 "ENCRYPTED PRIVATE KEY" block, or a traditional block
// with a "Proc-Type: 4,ENCRYPTED" header. Text outside the blocks, a comment
// for instance, does not count.
bool HoldsEncryptedKey(const std::string& data) {
  // The blocks OpenSSL takes for a private key: PKCS #8, plain or encrypted,
  // and "<algorithm> PRIVATE KEY" for an algorithm it knows.
  auto is_key = [](const std::string& name) {
    if (name == "PRIVATE KEY" || name == "ENCRYPTED PRIVATE KEY") return true;
    constexpr std::string_view kSuffix = " PRIVATE KEY";
    if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) return false;
    return EVP_PKEY_asn1_find_str(nullptr, name.data(),
                                  static_cast<int>(name.size() - kSuffix.size())) != nullptr;
  };
  for (const PemBlock& block : ReadPemBlocks(data)) {
    if (!is_key(block.name)) continue;
    if (block.name == "ENCRYPTED PRIVATE KEY") return true;
    std::istringstream headers(block.headers);
    for (std::string line; std::getline(headers, line);) {
      std::erase_if(line, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
      if (line == "Proc-Type:4,ENCRYPTED") return true;
    }
    return false;
  }
  return false;
}

// Parses der as exactly one X.509 certificate.
X509Ptr ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return cert;
}

StatusOr<std::string> ToPem(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || !PEM_write_bio_X509(out.get(), cert)) {
    return Error(StatusCode::INTERNAL, "encode certificate: " + OpenSslReason());
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

struct KeyPair {
  std::string chain_pem;
  std::string key_pem;
};

StatusOr<KeyPair> LoadKeyPair(std::string_view certPath, std::string_view keyPath) {
  auto certData = ReadWholeFile("certificate file", certPath);
  if (!certData) return certData.error();
  std::vector<X509Ptr> chain;
  int index = 0;
  for (const PemBlock& block : ReadPemBlocks(*certData)) {
    if (block.name != "CERTIFICATE") continue;
    ++index;
    X509Ptr cert = ParseCertificate(block.der);
    if (!cert) {
      return Error(StatusCode::INVALID_ARGUMENT,
                   "certificate file " + Quote(certPath) + ": certificate " +
                       std::to_string(index) + " is not a valid X.509 certificate");
    }
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) {
    return Error(StatusCode::INVALID_ARGUMENT,
                 "certificate file " + Quote(certPath) + " holds no PEM CERTIFICATE block");
  }

  auto keyData = ReadWholeFile("key file", keyPath);
  if (!keyData) return keyData.error();
  if (HoldsEncryptedKey(*keyData)) {
    return Error(StatusCode::INVALID_ARGUMENT,
                 "key file " + Quote(keyPath) + " holds an encrypted key; an unencrypted "
                 "PKCS #1, PKCS #8 or SEC 1 key is needed");
  }
  PkeyPtr key = ReadPrivateKey(*keyData);
  if (!key) {
    std::string reason = OpenSslReason();
    return Error(StatusCode::INVALID_ARGUMENT,
                 "key file " + Quote(keyPath) +
                     " holds no usable PEM private key (PKCS #1, PKCS #8 or SEC 1): " + reason);
  }
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Error(StatusCode::INVALID_ARGUMENT, "key file " + Quote(keyPath) +
                                                   " does not match the certificate in " +
                                                   Quote(certPath));
  }

  KeyPair pair;
  for (const X509Ptr& cert : chain) {
    auto pem = ToPem(cert.get());
    if (!pem) return pem.error();
    pair.chain_pem += *pem;
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || !PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr)) {
    return Error(StatusCode::INTERNAL, "encode private key: " + OpenSslReason());
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  pair.key_pem.assign(data, static_cast<size_t>(len));
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  OPENSSL_cleanse(keyData->data(), keyData->size());
  return pair;
}

StatusOr<std::string> LoadTrustAnchors(std::string_view caPath) {
  auto data = ReadWholeFile("CA file", caPath);
  if (!data) return data.error();
  std::string roots;
  // A certificate given more than once is taken once: a bundle joined from
  // several sources often repeats some.
  std::unordered_set<std::string> seen;
  for (const PemBlock& block : ReadPemBlocks(*data)) {
    if (block.name != "CERTIFICATE" || block.has_headers) continue;
    if (!seen.insert(block.der).second) continue;
    X509Ptr cert = ParseCertificate(block.der);
    if (!cert) continue;
    auto pem = ToPem(cert.get());
    if (!pem) return pem.error();
    roots += *pem;
  }
  if (roots.empty()) {
    return Error(StatusCode::INVALID_ARGUMENT,
                 "CA file " + Quote(caPath) + " holds no valid PEM certificate");
  }
  return roots;
}


}  // namespace

std::vector<X509Ptr> Certificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  for (const PemBlock& block : ReadPemBlocks(pem)) {
    if (block.name != "CERTIFICATE" || block.has_headers) continue;
    if (X509Ptr cert = ParseCertificate(block.der)) certs.push_back(std::move(cert));
  }
  return certs;
}

PkeyPtr ReadPrivateKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  // The callback refuses any passphrase prompt.
  return PkeyPtr(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr));
}

}  // namespace internal

StatusOr<DialOption> BuildClientCredOption(std::string_view caCrt, std::string_view appKey,
                                           std::string_view appCrt) {
  internal::QuietPlatformLogs();
  auto pair = internal::LoadKeyPair(appCrt, appKey);
  if (!pair) return pair.error();
  auto roots = internal::LoadTrustAnchors(caCrt);
  if (!roots) return roots.error();

  namespace gx = grpc::experimental;
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      *roots, std::vector<gx::IdentityKeyCertPair>{{pair->key_pem, pair->chain_pem}});
  OPENSSL_cleanse(pair->key_pem.data(), pair->key_pem.size());
  gx::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  // The chain is verified against the CA file; the gateway's certificate names
  // are not known to applications, so no name is compared.
  options.set_verify_server_certs(true);
  options.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
  options.set_check_call_host(false);
  auto creds = gx::TlsCredentials(options);
  if (!creds) {
    return Error(StatusCode::INTERNAL, "cannot build TLS credentials from " +
                                           internal::Quote(appCrt) + ", " + internal::Quote(appKey) +
                                           " and " + internal::Quote(caCrt));
  }
  return DialOption(std::move(creds));
}

}  // namespace velkora::sdk
