/*
 * Builds a small certificate authority with OpenSSL and writes a development set of certificates
 * and keys to a directory. An authority holds its certificate, key and chain as PEM text, so
 * issuing first parses that text back, then makes a fresh key, signs a certificate for it and
 * encodes both. Root, intermediate and leaf certificates share one builder, which tells them apart
 * by its issuer, ca and leaf arguments. OpenSSL failures that are checked surface as exceptions,
 * which WriteDevCerts turns into returned text, with "" for success.
 */
#include "devcerts/devpki.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velkora::devpki {
namespace {

// One deleter with an overload per OpenSSL type, so a Ptr releases its object with the matching
// free function, also when Check throws halfway through.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("devpki: ") + what);
}

// Only the algorithm is chosen here: the two RSA forms give a 2048-bit key, other forms a P-256
// key. The PKCS#1, SEC1 or PKCS#8 part of the form matters later, in KeyPem, so callers pass the
// same form to both.
Ptr<EVP_PKEY> NewKey(KeyForm form) {
  EVP_PKEY* key = nullptr;
  if (form == KeyForm::kRsaPkcs1 || form == KeyForm::kRsaPkcs8) {
    key = EVP_RSA_gen(2048);
  } else {
    key = EVP_EC_gen("P-256");
  }
  Check(key != nullptr, "generate key");
  return Ptr<EVP_PKEY>(key);
}

std::string BioString(BIO* bio) {
  char* data = nullptr;
  // The returned pointer refers to memory the BIO owns, so the bytes are copied out before the
  // caller's Ptr frees it.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string KeyPem(EVP_PKEY* key, KeyForm form) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  bool ok = false;
  if (form == KeyForm::kRsaPkcs1 || form == KeyForm::kEcSec1) {
    // The type-specific ("traditional") forms: RSA PRIVATE KEY, EC PRIVATE KEY.
    ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                              nullptr) == 1;
  } else {
    // PKCS#8 names the algorithm inside the structure, so RSA and EC keys share this branch. The
    // null cipher leaves the key unencrypted, as in the branch above.
    ok = PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
  Check(ok, "encode key");
  return BioString(bio.get());
}

std::string CertPem(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "encode certificate");
  return BioString(bio.get());
}

Ptr<X509> ReadCert(const std::string& pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "read certificate");
  return cert;
}

Ptr<EVP_PKEY> ReadKey(const std::string& pem) {
  Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Accepts both the traditional and the PKCS#8 encodings, so an authority's key can be read back
  // whichever form it was created with.
  Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "read key");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject give context to values computed from a certificate, such as "hash" for
  // the key identifier. With no configuration database set, value must be complete in itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext is still freed here; -1 appends it after the existing
  // extensions.
  Check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// Makes a certificate for key, signed by issuer_key (self-signed when issuer
// is null).
Ptr<X509> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                   bool ca, const IssueOptions* leaf) {
  Ptr<X509> cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes when encoded: a first byte of 0x9c
  // becomes 0x1c, where 0x9c would need a zero byte in front to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both limits are offsets in seconds from now. A CA starts an hour in the past, which tolerates
  // a clock that runs slightly behind, and lasts 10 * 365 days, or 315,360,000 seconds.
  long not_before = leaf ? static_cast<long>(leaf->not_before.count()) : -3600;
  long not_after = leaf ? static_cast<long>(leaf->not_after.count()) : 10L * 365 * 24 * 3600;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Box development"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // This branch reads leaf, so it must not be null when ca is false.
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), signer, NID_ext_key_usage, leaf->server ? "serverAuth" : "clientAuth");
    if (!leaf->dns_names.empty()) {
      std::string san;
      // Builds a list such as "DNS:a.test,DNS:b.test"; without names the extension is omitted.
      for (const std::string& dns : leaf->dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
      AddExt(cert.get(), signer, NID_subject_alt_name, san);
    }
  }
  // The identifier is a hash of the certificate's public key, so the key must be set by now.
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension; a later change
  // would invalidate it. X509_sign returns the signature's size, hence the test for more than
  // zero.
  Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// Writes data to path with the given permissions, also when the file exists
// already; returns "" or why it failed.
std::string WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  std::string error;
  // The mode given to open applies only to a new file and is narrowed by the umask. Setting it
  // here, before the first write, means an existing 0644 key file is already 0600 when the key
  // reaches it.
  if (::fchmod(fd, mode) != 0) error = "cannot set the permissions of " + path;
  for (size_t done = 0; error.empty() && done < data.size();) {
    // A write may take only part of the data, so the loop resumes at done; an interrupted call is
    // repeated from the same place.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = "cannot write " + path + ": " + std::strerror(errno);
    else done += static_cast<size_t>(n);
  }
  // Some write errors are reported only on close, but an earlier error is kept because it came
  // first.
  if (::close(fd) != 0 && error.empty()) {
    error = "cannot write " + path + ": " + std::strerror(errno);
  }
  return error;
}

}  // namespace

Authority Authority::Create(const std::string& common_name, KeyForm key_form) {
  Ptr<EVP_PKEY> key = NewKey(key_form);
  Ptr<X509> cert = MakeCert(key.get(), common_name, nullptr, nullptr, true, nullptr);
  Authority a;
  a.cert_pem_ = CertPem(cert.get());
  a.key_pem_ = KeyPem(key.get(), key_form);
  return a;
}

Authority Authority::Intermediate(const std::string& common_name) const {
  Ptr<X509> issuer = ReadCert(cert_pem_);
  Ptr<EVP_PKEY> issuer_key = ReadKey(key_pem_);
  Ptr<EVP_PKEY> key = NewKey(KeyForm::kEcPkcs8);
  Ptr<X509> cert = MakeCert(key.get(), common_name, issuer.get(), issuer_key.get(), true, nullptr);
  Authority a;
  a.cert_pem_ = CertPem(cert.get());
  a.key_pem_ = KeyPem(key.get(), KeyForm::kEcPkcs8);
  // The chain runs from this authority upwards and leaves out the root, since Create adds nothing
  // to it. For a root R, with A under R and B under A, B's chain is B then A.
  a.chain_pem_ = a.cert_pem_ + chain_pem_;
  return a;
}

KeyPair Authority::Issue(const IssueOptions& options) const {
  Ptr<X509> issuer = ReadCert(cert_pem_);
  Ptr<EVP_PKEY> issuer_key = ReadKey(key_pem_);
  Ptr<EVP_PKEY> key = NewKey(options.key_form);
  Ptr<X509> cert =
      MakeCert(key.get(), options.common_name, issuer.get(), issuer_key.get(), false, &options);
  // The leaf comes first, followed by the intermediates that lead to the root; a leaf issued
  // directly by a root stands alone.
  return {CertPem(cert.get()) + chain_pem_, KeyPem(key.get(), options.key_form)};
}

std::string WriteDevCerts(const std::string& dir) {
  try {
    // The CA's key exists only in memory and is not among the files below, so each run makes a new
    // CA and replaces the whole set.
    Authority ca = Authority::Create("Box development CA");
    KeyPair gateway = ca.Issue({.common_name = "box API gateway",
                                .dns_names = {"gateway.box.invalid"},
                                .server = true});
    KeyPair app = ca.Issue({.common_name = "development app", .dns_names = {}, .server = false});
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create " + dir + ": " + ec.message();
    // Certificates are public; the private keys are for their owner alone.
    struct File {
      const char* name;
      const std::string* data;
      mode_t mode;
    };
    // The entries point into ca, app and gateway, which outlive the loop. Files are written in
    // this order and the first failure stops it, leaving those already written in place.
    const File files[] = {{"box.crt", &ca.cert_pem(), 0644},
                          {"app.crt", &app.cert_pem, 0644},
                          {"app.key", &app.key_pem, 0600},
                          {"gateway.crt", &gateway.cert_pem, 0644},
                          {"gateway.key", &gateway.key_pem, 0600}};
    for (const File& file : files) {
      std::string error = WriteFile(dir + "/" + file.name, *file.data, file.mode);
      if (!error.empty()) return error;
    }
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace velkora::devpki
