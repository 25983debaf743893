/*
 * Runs TLS 1.3 through GnuTLS with bare Ed25519 keys in place of certificate chains, so a peer is
 * identified by its public key alone. Session::create prepares credentials, callbacks and the
 * session on a given descriptor, and Session::handshake then drives the exchange. During the
 * handshake GnuTLS calls back into Session::Impl to sign, to check the peer and to log secrets.
 * The check leaves either the peer's key or an error text in Impl, and handshake reads them
 * afterwards.
 */
#include "peer/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "netmon/ip_addr.hpp"

namespace yw::peer::tls {
namespace {

constexpr std::string_view kTarget = "yw_peer::tls";
// TLS 1.3 only, AES-128-GCM, X25519, Ed25519 signatures, raw public keys both ways.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519:-SIGN-ALL:"
    "+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(int code) { return gnutls_strerror(code); }

// Two lower-case digits a byte, high half first: 0xa3 gives 10 and 3, so "a3".
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace

// GnuTLS keeps raw pointers to this object and to its key, so it must stay at one address for as
// long as the session and credentials exist.
struct Session::Impl {
  SecretKey key;  // this session's own duplicate, zeroed when the session goes
  SessionOptions options;
  std::optional<std::string> keylog_path;
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_session_t session = nullptr;
  // Set only after verify has accepted the peer; a refusal fills verify_error instead.
  std::optional<PublicKey> peer;
  std::string verify_error;

  explicit Impl(const SecretKey& k, SessionOptions o) : key(k), options(std::move(o)) {}
  ~Impl() {
    // The session goes first because it refers to the credentials without owning them. Both go
    // before the members are destroyed, so the key outlives the handles that point to it.
    if (session) gnutls_deinit(session);
    if (creds) gnutls_certificate_free_credentials(creds);
  }

  static Impl* of(gnutls_session_t s) { return static_cast<Impl*>(gnutls_session_get_ptr(s)); }

  // Signs the message itself, not a hash of it, as Ed25519 requires. userdata is the key in Impl
  // that create handed over.
  static int sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned,
                       const gnutls_datum_t* data, gnutls_datum_t* signature) {
    if (algo != GNUTLS_SIGN_EDDSA_ED25519) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    auto* key = static_cast<const SecretKey*>(userdata);
    auto sig = key->sign(std::span<const std::uint8_t>(data->data, data->size));
    // The buffer must come from gnutls_malloc, because GnuTLS takes it over and releases it with
    // its own free.
    signature->data = static_cast<unsigned char*>(gnutls_malloc(sig.size()));
    if (signature->data == nullptr) return GNUTLS_E_MEMORY_ERROR;
    std::memcpy(signature->data, sig.data(), sig.size());
    signature->size = sig.size();
    return 0;
  }

  // Tells GnuTLS what the external key can do, since it cannot look inside. For the first query
  // the algorithm in question is packed into flags and the answer is yes or no; the others return
  // a property, and -1 means the query is not known.
  static int key_info(gnutls_privkey_t, unsigned flags, void*) {
    if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
      return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
    }
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
    if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
    return -1;
  }

  // Exactly one raw-key certificate of 44 bytes holding a valid point; a client also wants
  // the very key that its server name names.
  static int verify(gnutls_session_t s) {
    Impl* self = of(s);
    auto fail = [&](std::string why) {
      self->verify_error = std::move(why);
      return -1;
    };
    // Checked before the list is read, since the bytes below are taken to be a raw key and not an
    // X.509 certificate.
    if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return fail("not a raw public key");
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(s, &count);
    if (list == nullptr || count == 0) return fail("no certificate");
    if (count != 1) return fail("unknown issuer");
    auto key = public_key_from_cert(std::span<const std::uint8_t>(list[0].data, list[0].size));
    if (self->options.role == Role::kClient) {
      // An address cannot name a key, so it is refused with its own error before the name is
      // parsed.
      if (netmon::IpAddr::parse(self->options.server_name)) return fail("unsupported name type");
      auto expected = parse_server_name(self->options.server_name);
      if (!expected) return fail("not valid for name");
      if (!key || *key != *expected) return fail("unknown issuer");
    } else if (!key) {
      return fail("invalid public key");
    }
    // Both roles reach this line only with a key present: the client branch has matched it and the
    // server branch has refused an empty one.
    self->peer = key;
    return 0;
  }

  static int keylog(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
    Impl* self = of(s);
    // Without a path nothing is written. Here and on a failed open the result is 0, so key logging
    // cannot make a handshake fail.
    if (!self->keylog_path) return 0;
    gnutls_datum_t client_random{}, server_random{};
    gnutls_session_get_random(s, &client_random, &server_random);
    std::FILE* f = std::fopen(self->keylog_path->c_str(), "a");
    if (f == nullptr) {
      log::warn(kTarget, "cannot open the key log file", {{"path", *self->keylog_path}});
      return 0;
    }
    // One line for each secret: the label, the client random that identifies the connection, and
    // the secret, separated by single spaces.
    std::string line = std::string(label) + " " + hex(client_random.data, client_random.size) + " " +
                       hex(secret->data, secret->size) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    return 0;
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

// Any early return destroys impl, which frees the session and credentials made so far; pcert and
// privkey need freeing by hand until the credentials take them. The descriptor is only borrowed:
// it is not closed here or in Impl.
Result<std::unique_ptr<Session>> Session::create(const SecretKey& key, SessionOptions options, int fd) {
  auto impl = std::make_unique<Impl>(key, std::move(options));
  Impl& m = *impl;
  bool server = m.options.role == Role::kServer;
  auto gnutls_fail = [](std::string what, int code) { return fail(what + ": " + gnutls_text(code)); };

  if (m.options.keylog) {
    log::warn(kTarget, "enabling SSLKEYLOGFILE for TLS pre-master keys");
    // Logging needs both the option and a non-empty variable. The path is copied, so later changes
    // to the environment have no effect on this session.
    if (const char* path = std::getenv("SSLKEYLOGFILE"); path != nullptr && *path != 0) m.keylog_path = path;
  }
  if (int r = gnutls_certificate_allocate_credentials(&m.creds); r < 0) return gnutls_fail("credentials", r);

  auto cert = raw_public_key_cert(m.key.public_key());
  gnutls_datum_t cert_datum{cert.data(), static_cast<unsigned>(cert.size())};
  gnutls_pcert_st* pcert = static_cast<gnutls_pcert_st*>(gnutls_calloc(1, sizeof(gnutls_pcert_st)));
  if (int r = gnutls_pcert_import_rawpk_raw(pcert, &cert_datum, GNUTLS_X509_FMT_DER, 0, 0); r < 0) {
    gnutls_free(pcert);
    return gnutls_fail("own raw key", r);
  }
  gnutls_privkey_t privkey = nullptr;
  gnutls_privkey_init(&privkey);
  // GnuTLS gets a pointer to m.key, not a copy, and no function to release it, so Impl alone owns
  // the secret.
  if (int r = gnutls_privkey_import_ext4(privkey, &m.key, Impl::sign_data, nullptr, nullptr, nullptr,
                                         Impl::key_info, 0);
      r < 0) {
    gnutls_privkey_deinit(privkey);
    gnutls_pcert_deinit(pcert);
    gnutls_free(pcert);
    return gnutls_fail("signing key", r);
  }
  // The credentials own the certificate and the key from here on.
  if (int r = gnutls_certificate_set_key(m.creds, nullptr, 0, pcert, 1, privkey); r < 0) {
    gnutls_privkey_deinit(privkey);
    gnutls_pcert_deinit(pcert);
    gnutls_free(pcert);
    return gnutls_fail("own certificate", r);
  }
  gnutls_free(pcert);  // the list was copied; its entry now belongs to the credentials
  gnutls_certificate_set_verify_function(m.creds, Impl::verify);

  // Raw public keys are off by default in GnuTLS; without this flag the raw key types in the
  // priority string could not be negotiated.
  if (int r = gnutls_init(&m.session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK); r < 0) {
    return gnutls_fail("session", r);
  }
  // Impl::of relies on this pointer. Moving the unique_ptr into the Session at the end leaves the
  // object where it is, so the pointer stays valid.
  gnutls_session_set_ptr(m.session, &m);
  // Ours replaces the library's own writer, which would follow SSLKEYLOGFILE unasked.
  gnutls_session_set_keylog_function(m.session, Impl::keylog);
  const char* bad = nullptr;
  if (int r = gnutls_priority_set_direct(m.session, kPriority, &bad); r < 0) return gnutls_fail("priority", r);
  if (int r = gnutls_credentials_set(m.session, GNUTLS_CRD_CERTIFICATE, m.creds); r < 0) {
    return gnutls_fail("credentials", r);
  }
  // A GnuTLS server does not ask for a client certificate by itself. Without this the client's key
  // would never arrive and the handshake would end with no remote id.
  if (server) gnutls_certificate_server_set_request(m.session, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (auto& a : m.options.alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  }
  if (!protos.empty()) {
    // On the server its own order decides: with a, b here and b, a from the client, a is chosen.
    if (int r = gnutls_alpn_set_protocols(m.session, protos.data(), static_cast<unsigned>(protos.size()),
                                          server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
        r < 0) {
      return gnutls_fail("ALPN", r);
    }
  }
  // No server_name extension: the name serves only our own check of the server's key.
  gnutls_transport_set_int(m.session, fd);
  // A peer that hung up must give an error, not a SIGPIPE that ends the process.
  gnutls_transport_set_push_function(m.session, [](gnutls_transport_ptr_t p, const void* data, std::size_t size) {
    // The transport pointer is not an address but the descriptor number stored by
    // gnutls_transport_set_int, so the cast recovers it.
    return ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(p)), data, size, MSG_NOSIGNAL);
  });
  // In milliseconds, so the whole handshake has ten seconds.
  gnutls_handshake_set_timeout(m.session, 10000);
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

Result<void> Session::handshake() {
  int r;
  do {
    // Non-fatal results, such as an interrupted call or a warning alert, only mean that the
    // handshake must be called again.
    r = gnutls_handshake(impl_->session);
  } while (r < 0 && gnutls_error_is_fatal(r) == 0);
  if (r < 0) {
    // GnuTLS reports a refused peer with a general certificate error, so the precise reason left
    // by verify is preferred when there is one.
    std::string why = impl_->verify_error.empty() ? gnutls_text(r) : impl_->verify_error;
    return fail("TLS handshake failed", Error(why));
  }
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(impl_->session, &selected) < 0 || selected.size == 0) {
    // GnuTLS completes a handshake whose client offered no protocol at all.
    gnutls_alert_send(impl_->session, GNUTLS_AL_FATAL, GNUTLS_A_NO_APPLICATION_PROTOCOL);
    return fail("no ALPN provided");
  }
  // Copied because selected points into memory that belongs to the session.
  alpn_.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  peer_key_ = impl_->peer;
  if (!peer_key_) return fail("Protocol error: no remote id available");
  return {};
}

}  // namespace yw::peer::tls
