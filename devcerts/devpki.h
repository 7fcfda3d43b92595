// Development certificates: a CA, a gateway (server) certificate and an
// application (client) certificate, made with OpenSSL. For tests, benchmarks
// and trying programs against the stand-in gateway; never for a real box.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velkora::devpki {

enum class KeyForm {
  kRsaPkcs1,  // "RSA PRIVATE KEY"
  kRsaPkcs8,  // "PRIVATE KEY"
  kEcSec1,    // "EC PRIVATE KEY"
  kEcPkcs8,   // "PRIVATE KEY" holding an EC key
};

struct KeyPair {
  std::string cert_pem;  // the certificate (with its chain, when issued so)
  std::string key_pem;
};

struct IssueOptions {
  std::string common_name;
  std::vector<std::string> dns_names;  // subject alternative names
  bool server = false;                 // server or client use
  KeyForm key_form = KeyForm::kEcPkcs8;
  std::chrono::seconds not_before = std::chrono::hours(-1);  // relative to now
  std::chrono::seconds not_after = std::chrono::hours(24 * 365);
};

// A certificate authority that signs leaf and intermediate certificates.
class Authority {
 public:
  // A self-signed root.
  static Authority Create(const std::string& common_name, KeyForm key_form = KeyForm::kEcPkcs8);
  // An intermediate CA signed by this one; its chain_pem() holds itself and
  // this CA's chain below the root.
  Authority Intermediate(const std::string& common_name) const;

  // A leaf; cert_pem holds the leaf followed by the intermediates below the
  // root, as a server or client presents them.
  KeyPair Issue(const IssueOptions& options) const;

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

 private:
  std::string cert_pem_;
  std::string key_pem_;
  std::string chain_pem_;  // this CA and its parents, without the root
};

// Writes box.crt (the CA), app.crt and app.key (the application), and
// gateway.crt and gateway.key (the stand-in gateway) into dir. Returns an
// empty string, or what failed.
std::string WriteDevCerts(const std::string& dir);

}  // namespace velkora::devpki
