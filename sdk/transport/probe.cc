// The probe of a failed connection: the gateway's socket tried, then a TLS
// handshake and an HTTP/2 start of the probe's own, to name what failed.
#include "sdk/transport/probe.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "sdk/base/file.h"
#include "sdk/transport/credentials.h"
#include "sdk/transport/quote.h"
#include "sdk/transport/target.h"

namespace velkora::sdk::internal {
namespace {

// A socket descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// connect() to a Unix socket address, without blocking: 0 and the connected
// socket in *out, or the errno of the failure (EAGAIN: its backlog is full).
int ConnectUnix(const std::string& name, bool abstract, Fd* out) {
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = sizeof(addr);
  if (abstract) {
    std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof(addr.sun_path) - 1));
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                 std::min(name.size(), sizeof(addr.sun_path) - 1));
  } else {
    std::strncpy(addr.sun_path, name.c_str(), sizeof(addr.sun_path) - 1);
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return errno;
  *out = std::move(fd);
  return 0;
}

std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// What a TLS probe of the gateway found, after the socket accepted it.
//
// The probe does what the channel does (the CA file's certificates as the
// roots, the application pair, no server-name check, ALPN "h2"), then sends
// the HTTP/2 client preface and reads the first frame of the answer, so that
// a failed attempt is told apart: the gateway's certificate, the application
// certificate refused, no HTTP/2, or something else than HTTP/2 spoken.

struct SslFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
template <typename T>
using SslPtr = std::unique_ptr<T, SslFree>;

// The channel's TLS set-up, from the files again (they were checked when the
// channel was built), read as the credential option reads them; null if they
// can no longer be read or used.
SslPtr<SSL_CTX> ClientContext(const CredentialFiles& files) {
  auto ca = ReadRegularFile(files.ca);
  auto chain = ReadRegularFile(files.cert);
  auto key_pem = ReadRegularFile(files.key);
  PkeyPtr key;
  if (key_pem) {
    key = ReadPrivateKey(*key_pem);
    OPENSSL_cleanse(key_pem->data(), key_pem->size());
  }
  ERR_clear_error();
  if (!ca || !chain || !key) return nullptr;
  std::vector<X509Ptr> roots = Certificates(*ca);
  std::vector<X509Ptr> certs = Certificates(*chain);
  if (roots.empty() || certs.empty()) return nullptr;

  SslPtr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const auto& root : roots) X509_STORE_add_cert(store, root.get());
  bool ok = SSL_CTX_use_certificate(ctx.get(), certs[0].get()) == 1;
  for (std::size_t i = 1; ok && i < certs.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx.get(), certs[i].get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1;
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  ok = ok && SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof(kAlpn)) == 0;
  ERR_clear_error();
  if (!ok) return nullptr;
  return ctx;
}

// What the probe's TLS session saw: the first failure of the server's chain,
// the alert the server sent.
struct ProbeNotes {
  int verify_error = X509_V_OK;
  int verify_depth = 0;
  std::string not_before, not_after;  // of the certificate that failed
  std::string alert;                  // "unknown CA", "bad certificate", ...
  int alert_code = -1;
};

int NotesIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

ProbeNotes* NotesOf(const SSL* ssl) { return static_cast<ProbeNotes*>(SSL_get_ex_data(ssl, NotesIndex())); }

std::string TimeText(const ASN1_TIME* time) {
  if (time == nullptr) return "";
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), time) != 1) return "";
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : "";
}

// Verification as the channel's: the chain must lead to a root of the CA
// file; the name is not compared. The first failure is kept.
int VerifyServer(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  ProbeNotes* notes = ssl ? NotesOf(ssl) : nullptr;
  if (notes != nullptr && notes->verify_error == X509_V_OK) {
    notes->verify_error = X509_STORE_CTX_get_error(store);
    notes->verify_depth = X509_STORE_CTX_get_error_depth(store);
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      notes->not_before = TimeText(X509_get0_notBefore(cert));
      notes->not_after = TimeText(X509_get0_notAfter(cert));
    }
  }
  return ok;
}

void NoteAlert(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  ProbeNotes* notes = NotesOf(ssl);
  const int code = value & 0xff;
  if (notes == nullptr || code == SSL_AD_CLOSE_NOTIFY || notes->alert_code >= 0) return;
  notes->alert_code = code;
  notes->alert = SSL_alert_desc_string_long(value);
}

// A TLS session over a non-blocking socket, driven through memory buffers so
// that every byte goes through send (no SIGPIPE) and every wait is a poll
// bounded by the probe's end.
class ProbeSession {
 public:
  enum Outcome { kDone, kTimedOut, kClosed, kFailed };

  ProbeSession(int fd, SSL* ssl, SteadyClock::time_point until) : fd_(fd), ssl_(ssl), until_(until) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);  // owned by the session from here
  }

  Outcome Handshake() {
    return Drive([this] { return SSL_connect(ssl_); });
  }
  Outcome Write(const std::string& data) {
    return Drive([&] { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())); });
  }
  // Reads until *got holds n bytes (or the session ends or fails).
  Outcome Read(std::size_t n, std::string* got, SteadyClock::time_point until) {
    const auto saved = std::exchange(until_, std::min(until_, until));
    Outcome outcome = kDone;
    while (got->size() < n && outcome == kDone) {
      char buf[64];
      int len = 0;
      outcome = Drive([&] {
        len = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof(buf), n - got->size())));
        return len;
      });
      if (outcome == kDone) got->append(buf, static_cast<std::size_t>(len));
    }
    until_ = saved;
    return outcome;
  }

  const std::string& first_bytes() const { return first_bytes_; }
  // OpenSSL's reason for the last failure ("wrong version number").
  const std::string& reason() const { return reason_; }

 private:
  template <typename Op>
  Outcome Drive(Op op) {
    for (;;) {
      ERR_clear_error();
      const int rc = op();
      const int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      // A peer that is gone shows in what it sent before it went, and then
      // in the end of what it sent.
      Flush();
      if (err == SSL_ERROR_NONE) return kDone;
      if (err == SSL_ERROR_ZERO_RETURN) return kClosed;
      if (err != SSL_ERROR_WANT_READ) {
        const unsigned long e = ERR_peek_last_error();
        ERR_clear_error();
        if (e == 0 || ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          return eof_ ? kClosed : kFailed;
        }
        const char* text = ERR_reason_error_string(e);
        reason_ = text ? text : "";
        return kFailed;
      }
      if (eof_) return kClosed;
      const Outcome got = Receive();
      if (got != kDone) return got;
    }
  }

  // Sends what the session has written; false if the peer is gone.
  bool Flush() {
    char* data = nullptr;
    long len = BIO_get_mem_data(out_, &data);
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(len)) {
      ssize_t n = send(fd_, data + sent, static_cast<std::size_t>(len) - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT)) continue;
      (void)BIO_reset(out_);
      return false;
    }
    (void)BIO_reset(out_);
    return true;
  }

  Outcome Receive() {
    if (!Wait(POLLIN)) return kTimedOut;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return kDone;
    if (n <= 0) {
      // The peer is gone: what it sent before still reaches the session (an
      // alert, say), then the end.
      eof_ = true;
      BIO_set_mem_eof_return(in_, 0);
      return kDone;
    }
    if (first_bytes_.size() < 16) {
      first_bytes_.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 16 - first_bytes_.size()));
    }
    BIO_write(in_, buf, static_cast<int>(n));
    return kDone;
  }

  bool Wait(short events) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return false;
    }
  }

  int fd_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  SteadyClock::time_point until_;
  bool eof_ = false;
  std::string first_bytes_;
  std::string reason_;
};

// Up to n bytes of data as text: printable ASCII as it is, other bytes as \xNN.
std::string Shown(const std::string& data, std::size_t n = 16) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < data.size() && i < n; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

bool RefusesCertificate(int alert) {
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_DECRYPT_ERROR:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

std::string Millis(SteadyClock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// The reason an attempt on a gateway whose socket accepts connections failed,
// from a TLS session of the probe's own on fd; empty if the probe cannot be
// made (the files no longer load).
std::string ProbeTls(int fd, const std::string& target, const CredentialFiles& files,
                     SteadyClock::time_point until) {
  const auto start = SteadyClock::now();
  SslPtr<SSL_CTX> ctx = ClientContext(files);
  if (!ctx) return "";
  ProbeNotes notes;  // outlives the session that writes to it
  SslPtr<SSL> ssl(SSL_new(ctx.get()));
  if (!ssl) return "";
  SSL_set_ex_data(ssl.get(), NotesIndex(), &notes);
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, VerifyServer);
  SSL_set_info_callback(ssl.get(), NoteAlert);
  // As the channel: SNI "localhost" for a Unix socket.
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  ProbeSession session(fd, ssl.get(), until);

  const std::string at = "the gateway at " + Quote(target) + " accepts connections";
  const std::string app = "the application certificate " + Quote(files.cert);
  const std::string check = "check that the certificate is signed by a CA the gateway trusts and "
                            "has not expired, and that the key file " + Quote(files.key) + " is its key";
  auto refused = [&] { return at + " but refused " + app + " (its TLS alert: " + notes.alert + "): " + check; };
  auto not_tls = [&](const std::string& why) {
    std::string text = at + " but the TLS handshake failed: " + why;
    if (!session.first_bytes().empty() && static_cast<unsigned char>(session.first_bytes()[0]) != 0x15 &&
        static_cast<unsigned char>(session.first_bytes()[0]) != 0x16) {
      text += "; it answered with " + Quote(Shown(session.first_bytes()) + "...") +
              ", which is not TLS (is it the gateway?)";
    }
    return text;
  };

  switch (session.Handshake()) {
    case ProbeSession::kDone:
      break;
    case ProbeSession::kTimedOut:
      return not_tls("the gateway did not complete it within " + Millis(SteadyClock::now() - start));
    case ProbeSession::kClosed:
    case ProbeSession::kFailed:
      if (notes.verify_error != X509_V_OK) {
        const std::string which =
            notes.verify_depth == 0 ? "its certificate" : "a CA certificate of its chain";
        const std::string openssl =
            "certificate verify error: " + std::string(X509_verify_cert_error_string(notes.verify_error));
        std::string ca = Quote(files.ca);
        switch (notes.verify_error) {
          case X509_V_ERR_CERT_HAS_EXPIRED:
            return at + " but the TLS handshake failed: " + which + " chains to the CA file " + ca +
                   " but has expired (valid until " + notes.not_after + "; " + openssl + ")";
          case X509_V_ERR_CERT_NOT_YET_VALID:
            return at + " but the TLS handshake failed: " + which + " chains to the CA file " + ca +
                   " but is not valid yet (valid from " + notes.not_before +
                   ": is this machine's clock behind?; " + openssl + ")";
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
          case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
          case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
          case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return at + " but the TLS handshake failed: " + which +
                   " does not chain to a certificate of the CA file " + ca + " (" + openssl + ")";
          default:
            return at + " but the TLS handshake failed: " + which +
                   " was not accepted against the CA file " + ca + " (" + openssl + ")";
        }
      }
      if (notes.alert_code >= 0 && RefusesCertificate(notes.alert_code)) return refused();
      if (notes.alert_code == SSL_AD_NO_APPLICATION_PROTOCOL) {
        return at + " and speaks TLS, but not HTTP/2: it refused the protocol \"h2\" (is it the gateway?)";
      }
      if (notes.alert_code >= 0) return not_tls("the gateway sent the TLS alert \"" + notes.alert + "\"");
      if (!session.reason().empty()) return not_tls(session.reason());
      // A server that refuses a client certificate may close without an alert.
      return not_tls("the gateway closed the connection during it (does it refuse " + app + "? " +
                     check + ")");
  }

  // TLS 1.3: the server judges the client's certificate after the client has
  // finished; a refusal is an alert in place of the first answer.
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_len);
  const bool h2 = alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0;
  std::string got;
  ProbeSession::Outcome read;
  if (h2) {
    static const std::string kPreface =
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
    // Read even when the write failed: a refusal may be waiting there.
    read = session.Write(kPreface);
    if (read != ProbeSession::kTimedOut) read = session.Read(9, &got, until);
  } else {
    // Long enough for an alert that follows the handshake at once.
    read = session.Read(1, &got, SteadyClock::now() + std::chrono::milliseconds(250));
  }
  if (notes.alert_code >= 0 && RefusesCertificate(notes.alert_code)) return refused();
  if (!h2) {
    return at + " and speaks TLS, but not HTTP/2: it did not agree to the protocol \"h2\" (" +
           (alpn_len == 0 ? std::string("it chose none")
                          : "it chose " + Quote(Shown(std::string(reinterpret_cast<const char*>(alpn), alpn_len)))) +
           "; is it the gateway?)";
  }
  const std::string expected = at + " and completed TLS, and HTTP/2 was expected, but ";
  if (got.size() == 9) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(got[i]); };
    const std::uint32_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    const std::uint32_t stream = ((byte(5) & 0x7fu) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
    if (byte(3) == 4 && (byte(4) & 1) == 0 && stream == 0 && length % 6 == 0) {
      // The gateway answers as it should now: the channel's attempt failed
      // in a way the probe does not see (it was starting, or stopping).
      return at + ", and its TLS and HTTP/2 set-up succeeded when probed just after the failed attempt "
                  "(was it starting or stopping?)";
    }
  }
  if (!got.empty()) {
    return expected + "it answered with something else: " + Quote(Shown(got, 9) + "...") +
           (got.starts_with("HTTP/") ? " (an HTTP/1 answer)" : "");
  }
  switch (read) {
    case ProbeSession::kTimedOut:
      return expected + "it sent no HTTP/2 SETTINGS frame within " + Millis(SteadyClock::now() - start);
    case ProbeSession::kFailed:
      return expected + "it answered with something else (" + session.reason() + ")";
    default:
      // The server judged the application certificate then, and a gRPC
      // server that refuses one closes without an alert.
      return at + " and completed TLS, but closed the connection before a word of HTTP/2: a "
                  "gateway does so when it refuses " + app + " (" + check + ")";
  }
}

}  // namespace

std::string ProbeFailure(const std::string& target, const CredentialFiles& files,
                         SteadyClock::time_point until) {
  Fd fd;
  if (target.starts_with("unix-abstract:")) {
    const std::string name = target.substr(14);
    int err = ConnectUnix(name, true, &fd);
    if (err == ECONNREFUSED) {
      return "nothing listens on the abstract socket " + Quote(name) + " (is the gateway running?)";
    }
    if (err != 0) return "cannot connect to the abstract socket " + Quote(name) + ": " + std::strerror(err);
  } else if (std::string path = SocketPathOf(target); !path.empty()) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT) {
        struct stat dir {};
        if (stat(Parent(path).c_str(), &dir) != 0) {
          return "the folder " + Quote(Parent(path)) + " of the gateway's socket does not exist";
        }
        return "the gateway's socket " + Quote(path) + " does not exist (is the gateway running?)";
      }
      return "cannot reach the gateway's socket " + Quote(path) + ": " + std::strerror(err);
    }
    if (!S_ISSOCK(st.st_mode)) return Quote(path) + " is not a socket";
    int err = ConnectUnix(path, false, &fd);
    if (err == ECONNREFUSED) {
      return "connection refused on " + Quote(path) +
             ": nothing listens there (a socket file left by a gateway that stopped?)";
    }
    if (err == EACCES || err == EPERM) {
      return "no permission to connect to " + Quote(path) + ": " + std::strerror(err);
    }
    if (err == EAGAIN) {
      return "the gateway at " + Quote(path) +
             " accepts no more connections now (its queue of connections waiting to be accepted "
             "is full: is it stuck?)";
    }
    if (err != 0) return "cannot connect to " + Quote(path) + ": " + std::strerror(err);
  } else {
    return "cannot connect to " + Quote(target) +
           " (the name does not resolve, the connection is refused or the host is unreachable, "
           "or the gateway does not speak HTTP/2 there)";
  }
  // The gateway accepts connections: what failed is above them.
  if (files.ca.empty()) {
    return "the gateway at " + Quote(target) + " accepts connections but the HTTP/2 set-up failed";
  }
  if (std::string found = ProbeTls(fd.get(), target, files, until); !found.empty()) return found;
  return "the gateway at " + Quote(target) +
         " accepts connections but the TLS handshake failed: check that its certificate chains "
         "to a certificate of the CA file " + Quote(files.ca) +
         " and that it accepts the application certificate " + Quote(files.cert) +
         " (signed by a CA it trusts, not expired)";
}

}  // namespace velkora::sdk::internal
