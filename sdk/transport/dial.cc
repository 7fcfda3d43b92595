#include "sdk/dial.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <unordered_set>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include "sdk/base/clock.h"
#include "sdk/transport/dial.h"
#include "sdk/base/file.h"
#include "sdk/observe/observer.h"
#include "sdk/observe/platform_logs.h"
#include "sdk/observe/trace_config.h"
#include "sdk/transport/conn_state.h"
#include "sdk/base/context_state.h"
#include "sdk/transport/platform.h"

namespace velkora::sdk {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string Quote(std::string_view path) {
  std::string quoted;
  quoted.reserve(path.size() + 2);
  quoted.push_back('"');
  quoted.append(path);
  quoted.push_back('"');
  return quoted;
}

// A certificate, key or CA file, read as a regular file within the bound.
StatusOr<std::string> ReadWholeFile(std::string_view what, std::string_view path) {
  auto data = internal::ReadRegularFile(std::string(path));
  if (!data) return internal::FileStatus(what, path, data.error());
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
  BioPtr keyBio(BIO_new_mem_buf(keyData->data(), static_cast<int>(keyData->size())));
  // The callback refuses any passphrase prompt.
  PkeyPtr key(PEM_read_bio_PrivateKey(
      keyBio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr));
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

namespace internal {

std::vector<std::string> CertificateDers(const std::string& pem) {
  std::vector<std::string> ders;
  for (PemBlock& block : ReadPemBlocks(pem)) {
    if (block.name != "CERTIFICATE" || block.has_headers) continue;
    if (ParseCertificate(block.der)) ders.push_back(std::move(block.der));
  }
  return ders;
}

}  // namespace internal

StatusOr<DialOption> BuildClientCredOption(std::string_view caCrt, std::string_view appKey,
                                           std::string_view appCrt) {
  internal::QuietPlatformLogs();
  auto pair = LoadKeyPair(appCrt, appKey);
  if (!pair) return pair.error();
  auto roots = LoadTrustAnchors(caCrt);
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
    return Error(StatusCode::INTERNAL, "cannot build TLS credentials from " + Quote(appCrt) +
                                           ", " + Quote(appKey) + " and " + Quote(caCrt));
  }
  return DialOption(std::move(creds));
}

namespace internal {
namespace {


Status BadTarget(const std::string& target, const std::string& why) {
  return Status(StatusCode::INVALID_ARGUMENT, "gateway target " + Quote(target) + ": " + why);
}

// Why port cannot be a TCP port, or OK.
Status CheckPort(const std::string& target, std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!port.empty() && port.size() <= 5 && ec == std::errc() &&
      end == port.data() + port.size() && value <= 65535) {
    return Status();
  }
  return BadTarget(target, "port \"" + std::string(port) + "\" is not a number from 0 to 65535");
}

}  // namespace

StatusOr<std::string> CheckTarget(const std::string& target) {
  if (target.empty()) return BadTarget(target, "is empty");
  // The platform reads the target as a C string and would dial only the part
  // before the NUL.
  if (target.find('\0') != std::string::npos) {
    return BadTarget(target, "holds a NUL byte");
  }
  // The platform reads the target as a URI: a socket path or host name would
  // end there, and the rest is refused or ignored.
  if (auto at = target.find_first_of("?#"); at != std::string::npos) {
    return BadTarget(target, std::string("holds '") + target[at] +
                                                 "', which the RPC platform reads as the start of "
                                                 "a URI query or fragment");
  }
  if (target.starts_with("unix:")) {
    std::string_view rest = std::string_view(target).substr(5);
    if (rest.starts_with("//")) {
      std::string_view after = rest.substr(2);
      if (!after.starts_with("/")) {
        std::string host(after.substr(0, after.find('/')));
        return BadTarget(
            target, "names the host \"" + host +
                        "\"; a Unix socket target is unix:///absolute/path or unix:relative/path");
      }
      rest = after;
    }
    if (rest.empty()) return BadTarget(target, "names no socket path");
    if (rest.size() > 107) {
      return BadTarget(target, "socket path is longer than 107 bytes");
    }
    return target;
  }
  if (target.starts_with("unix-abstract:")) {
    std::string_view name = std::string_view(target).substr(std::strlen("unix-abstract:"));
    if (name.empty()) return BadTarget(target, "names no abstract socket");
    if (name.starts_with("//")) {
      return BadTarget(
          target, "abstract socket name begins with \"//\", which the RPC platform reads as a "
                  "host part; use unix-abstract:NAME");
    }
    // One byte of the 108 of a socket address marks the abstract namespace.
    if (name.size() > 107) {
      return BadTarget(target, "abstract socket name is longer than 107 bytes");
    }
    return target;
  }
  if (target.starts_with("dns:")) {
    std::string_view rest = std::string_view(target).substr(4);
    if (rest.starts_with("//")) {
      rest = rest.substr(2);
      auto slash = rest.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    } else if (rest.starts_with("/")) {
      rest.remove_prefix(1);  // dns:/host:port
    }
    if (rest.empty()) return BadTarget(target, "names no host");
    return target;
  }
  if (target.find("://") != std::string::npos) {
    std::string scheme = target.substr(0, target.find("://"));
    return BadTarget(
        target, "scheme \"" + scheme +
                    "\" is not supported; use unix:, unix-abstract:, dns:/// or host:port");
  }
  // host:port, [v6]:port, or a bare host (the platform then uses port 443).
  if (target.starts_with("[")) {
    auto close = target.find(']');
    if (close == std::string::npos) {
      return BadTarget(target, "has no closing ']'");
    }
    std::string_view tail = std::string_view(target).substr(close + 1);
    if (!tail.empty()) {
      if (!tail.starts_with(":")) {
        return BadTarget(target, "has text after ']' that is not :port");
      }
      if (Status s = CheckPort(target, tail.substr(1)); !s.ok()) return s;
    }
    return target;
  }
  auto colon = target.rfind(':');
  if (colon != std::string::npos) {
    std::string_view host = std::string_view(target).substr(0, colon);
    std::string_view port = std::string_view(target).substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return 
          BadTarget(target, "an IPv6 address must be written in brackets: [addr]:port");
    }
    if (Status s = CheckPort(target, port); !s.ok()) return s;
    // ":port" means this host.
    if (host.empty()) return "localhost" + target;
  }
  return target;
}

StatusOr<Conn> dialConn(const Context& ctx, const DialOption& cred) {
  return dialConn(ctx, cred, DialWatch{});
}

StatusOr<Conn> dialConn(const Context& ctx, const DialOption& cred, const DialWatch& watch) {
  const char* env = std::getenv(kGatewayAddressEnv);
  const bool plaintext = env != nullptr && env[0] != '\0';
  if (plaintext) {
    DialWatch plain = watch;
    plain.files = {};  // no TLS on this path
    return dialTarget(ctx, env, DialOption(grpc::InsecureChannelCredentials()), plain);
  }
  return dialTarget(ctx, RuntimeSocketPath, cred, watch);
}

StatusOr<Conn> dialTarget(const Context& ctx, const std::string& target, const DialOption& cred,
                          const DialWatch& watch) {
  // The record's trace starts here, so that the wait for the gateway shows.
  const TraceConfig trace = ReadTraceConfig();
  PlatformLogs(trace);
  auto observer = std::make_shared<Observer>(trace);
  auto dial_target = CheckTarget(target);
  if (!dial_target) return dial_target.error();

  const std::shared_ptr<grpc::ChannelCredentials>& creds = cred.credentials();
  if (!creds) {
    return Error(StatusCode::INVALID_ARGUMENT,
                 "no credential option to dial " + Quote(target) + " with");
  }

  grpc::ChannelArguments args;
  // Each gateway gets its own connection, closed when the gateway is closed.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 120000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20000);
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 30 * 60 * 1000);
  args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  args.SetMaxSendMessageSize(-1);
  // The library retries by itself (RetryUnavailable); the platform's own
  // retry path aborts the process on an answer without grpc-status.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Identity only: gzip and deflate are no longer offered, and an answer
  // compressed all the same is refused before it is inflated.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(*dial_target, creds, args);

  // A target the platform cannot use gives a channel that is in transient
  // failure before it has tried anything, and would fail every call.
  grpc_connectivity_state state = channel->GetState(false);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    return BadTarget(target, "the RPC platform cannot use it");
  }
  // Watched from before the first attempt, so that a gateway that appears
  // during this wait is dialled at once.
  auto monitor = std::make_shared<ConnMonitor>(target, watch.files, observer);
  if (watch.socket) monitor->WatchSocket(channel);
  state = channel->GetState(true);
  monitor->Publish(FromGrpc(state), "");
  // In slices measured on the steady clock (as the context's deadline is), so
  // that a step of the wall clock neither stretches nor cuts the wait
  // (StateWaiter: nor the platform's timers running late after one).
  constexpr auto kSlice = std::chrono::milliseconds(50);
  StateWaiter waiter;
  while (state != GRPC_CHANNEL_READY) {
    if (Status err = ctx.Err(); !err.ok()) {
      // What the monitor last found wrong says why the wait was in vain.
      std::string why = "channel " + std::string(ConnectionStateName(FromGrpc(state)));
      if (std::string last = monitor->last_failure(); !last.empty()) why += "; last failure: " + last;
      return Error(err.code(), "waiting for the gateway at " + Quote(target) + ": " + err.message() +
                                   " (" + why + ")");
    }
    waiter.Wait(*channel, state, SliceEnd(ctx, kSlice));
    state = channel->GetState(true);
    // Publishes a change, with the reason of a failure.
    monitor->Observe(*channel, false, ContextAccess::state(ctx).deadline);
  }
  monitor->Publish(ConnectionState::kReady, "");
  Conn conn = MakeConn(std::move(channel), target, std::move(observer), std::move(monitor));
  return conn;
}

}  // namespace internal
}  // namespace velkora::sdk
