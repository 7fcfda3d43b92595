// The credential loader: one input is split at NUL bytes into the certificate
// file, the key file and the CA file; a part that is not there is a missing
// file.
//
// Properties: an option is built exactly when the files are usable, judged
// here from the rules of the files: every CERTIFICATE block of the
// certificate file is one whole X.509 certificate and there is one at least;
// the key file holds a private key that OpenSSL reads without a passphrase
// and that matches the first certificate; the CA file holds a CERTIFICATE
// block without headers that is one whole X.509 certificate. An error names
// the file at fault (the first of certificate, key, CA file that is not
// usable) and no other, except that a key that does not match names the
// certificate file too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpc/grpc.h>

#include "sdk/dial.h"
#include "sdk/transport/platform.h"
#include "tests/fuzz/operations.h"

using velkora::fuzz::Violated;

namespace {

std::string g_dir;
std::string CertPath() { return g_dir + "/cert.pem"; }
std::string KeyPath() { return g_dir + "/key.pem"; }
std::string CaPath() { return g_dir + "/ca.pem"; }

void Put(const std::string& path, const std::optional<std::string>& data) {
  if (!data) {
    std::remove(path.c_str());
    return;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << *data;
}

struct Block {
  std::string name;
  bool headers;
  std::string der;
};

std::vector<Block> Blocks(const std::string& data) {
  std::vector<Block> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                                &BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    const long before = BIO_pending(bio.get());
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len)) {
      out.push_back({name, header != nullptr && header[0] != '\0', std::string(reinterpret_cast<char*>(der), len)});
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(der);
      continue;
    }
    const unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
    if (BIO_pending(bio.get()) <= 0 || BIO_pending(bio.get()) >= before) break;
  }
  return out;
}

// The certificate, when der is exactly one.
X509* Certificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

enum class Fault { kNone, kCert, kKey, kKeyMismatch, kCa };

Fault Judge(const std::optional<std::string>& cert, const std::optional<std::string>& key,
            const std::optional<std::string>& ca) {
  if (!cert) return Fault::kCert;
  X509* leaf = nullptr;
  bool cert_ok = true;
  for (const Block& b : Blocks(*cert)) {
    if (b.name != "CERTIFICATE") continue;
    X509* c = Certificate(b.der);
    if (!c) cert_ok = false;
    if (!leaf) {
      leaf = c;
    } else {
      X509_free(c);
    }
  }
  std::unique_ptr<X509, decltype(&X509_free)> leaf_owner(leaf, &X509_free);
  if (!cert_ok || !leaf) return Fault::kCert;

  if (!key) return Fault::kKey;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())),
                                                &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr),
      &EVP_PKEY_free);
  ERR_clear_error();
  if (!pkey) return Fault::kKey;
  const bool match = X509_check_private_key(leaf, pkey.get()) == 1;
  ERR_clear_error();
  if (!match) return Fault::kKeyMismatch;

  if (!ca) return Fault::kCa;
  for (const Block& b : Blocks(*ca)) {
    if (b.name != "CERTIFICATE" || b.headers) continue;
    if (X509* c = Certificate(b.der)) {
      X509_free(c);
      return Fault::kNone;
    }
  }
  return Fault::kCa;
}

void RemoveDir() {
  for (const std::string& p : {CertPath(), KeyPath(), CaPath()}) std::remove(p.c_str());
  rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vlk-credentials-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) Violated("setup", "cannot make a temporary directory");
  g_dir = pattern;
  std::atexit(RemoveDir);
  velkora::sdk::internal::QuietPlatformLogs();
  // Held for the whole run, so that the platform does not start and stop
  // with every option built and dropped.
  grpc_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> parts[3];
  std::size_t at = 0;
  for (int i = 0; i < 3 && at <= input.size(); ++i) {
    std::size_t nul = i < 2 ? input.find('\0', at) : std::string::npos;
    if (nul == std::string::npos) nul = input.size();
    parts[i] = input.substr(at, nul - at);
    at = nul + 1;
  }
  const auto& [cert, key, ca] = parts;
  Put(CertPath(), cert);
  Put(KeyPath(), key);
  Put(CaPath(), ca);

  auto option = velkora::sdk::BuildClientCredOption(CaPath(), KeyPath(), CertPath());
  const Fault fault = Judge(cert, key, ca);
  static const char* const kFaults[] = {"none", "certificate file", "key file", "key not matching", "CA file"};
  const std::string outcome =
      std::string("files judged: ") + kFaults[static_cast<int>(fault)] +
      "; library: " + (option ? std::string("option built") : option.error().ToString());

  if (option.has_value() != (fault == Fault::kNone)) {
    Violated("an option is built exactly when the files are usable", outcome);
  }
  if (option) {
    if (!option->credentials()) Violated("a built option holds credentials", outcome);
    return 0;
  }
  const std::string& message = option.error().message();
  auto names = [&](const std::string& path) { return message.find(path) != std::string::npos; };
  const bool cert_named = names(CertPath()), key_named = names(KeyPath()), ca_named = names(CaPath());
  bool right = false;
  switch (fault) {
    case Fault::kCert:
      right = cert_named && !key_named && !ca_named;
      break;
    case Fault::kKey:
      right = key_named && !cert_named && !ca_named;
      break;
    case Fault::kKeyMismatch:
      right = key_named && !ca_named;
      break;
    case Fault::kCa:
      right = ca_named && !cert_named && !key_named;
      break;
    case Fault::kNone:
      break;
  }
  if (!right) Violated("an error names the file at fault", outcome);
  return 0;
}
