/*
 * Runs mutually authenticated TLS 1.3 on GnuTLS with raw Ed25519 keys, over a socket (`Session`)
 * or for QUIC through ngtcp2 (`QuicSession`). Both wrap a `Core`: its `init` ties a GnuTLS session
 * to `Credentials`, and its `verify` callback leaves either `peer` or `verify_error` behind. A
 * stream session builds credentials over its own copy of the key, while QUIC sessions share those
 * in `TlsConfig::State`, together with the ticket key and the locked `SessionStore`. The signing
 * callback holds a bare pointer to the key, so teardown goes session, credentials, key.
 */
#include "peer/tls/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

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

// Two lower-case digits per byte, high half first: 0x2B gives "2b". Empty input gives an empty
// string.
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

// Our raw-key certificate with its signing callback, and the parsed priority string: built
// once per key and shared by every session of it, since building them costs more than a
// handshake's own work. `key` must outlive them.
struct Credentials {
  // Both handles start null and the destructor frees those that were set, so `make` can return
  // early at any step without leaking them.
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_priority_t priority = nullptr;

  Credentials() = default;
  // A copy would free the same two handles a second time.
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (priority) gnutls_priority_deinit(priority);
    if (creds) gnutls_certificate_free_credentials(creds);
  }

  // GnuTLS calls this for the handshake signature, so the secret bytes stay in our `SecretKey` and
  // GnuTLS holds just a pointer to it. Ed25519 signs the message itself, not a digest, hence the
  // data callback rather than a hash one.
  static int sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata, unsigned,
                       const gnutls_datum_t* data, gnutls_datum_t* signature) {
    if (algo != GNUTLS_SIGN_EDDSA_ED25519) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    auto* key = static_cast<const SecretKey*>(userdata);
    auto sig = key->sign(std::span<const std::uint8_t>(data->data, data->size));
    // GnuTLS frees the signature with its own allocator, so the buffer has to come from
    // `gnutls_malloc`.
    signature->data = static_cast<unsigned char*>(gnutls_malloc(sig.size()));
    if (signature->data == nullptr) return GNUTLS_E_MEMORY_ERROR;
    std::memcpy(signature->data, sig.data(), sig.size());
    signature->size = sig.size();
    return 0;
  }

  // Answers GnuTLS's questions about the external key, one flag at a time. For the HAVE_SIGN_ALGO
  // question the algorithm asked about is packed into `flags` itself, and the answer is yes or no;
  // the others return the value wanted, and -1 stands for a question not handled.
  static int key_info(gnutls_privkey_t, unsigned flags, void*) {
    if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
      return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
    }
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
    if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
    return -1;
  }

  // `key` is borrowed, not copied: its address goes into the signing callback, so the caller must
  // keep it alive and in place as long as the result. Until `gnutls_certificate_set_key` succeeds,
  // `pcert` and `privkey` belong to this function, and each failure path has to release them by
  // hand.
  static Result<std::shared_ptr<Credentials>> make(const SecretKey& key, gnutls_certificate_verify_function* verify) {
    auto gnutls_fail = [](std::string what, int code) { return fail(what + ": " + gnutls_text(code)); };
    auto out = std::make_shared<Credentials>();
    if (int r = gnutls_certificate_allocate_credentials(&out->creds); r < 0) return gnutls_fail("credentials", r);
    auto cert = raw_public_key_cert(key.public_key());
    gnutls_datum_t cert_datum{cert.data(), static_cast<unsigned>(cert.size())};
    gnutls_pcert_st* pcert = static_cast<gnutls_pcert_st*>(gnutls_calloc(1, sizeof(gnutls_pcert_st)));
    if (pcert == nullptr) return fail("own raw key: out of memory");
    if (int r = gnutls_pcert_import_rawpk_raw(pcert, &cert_datum, GNUTLS_X509_FMT_DER, 0, 0); r < 0) {
      // The failed import left nothing inside the entry to deinitialise, so just the allocation is
      // freed.
      gnutls_free(pcert);
      return gnutls_fail("own raw key", r);
    }
    gnutls_privkey_t privkey = nullptr;
    gnutls_privkey_init(&privkey);
    // The cast only fits the C signature; `sign_data` turns the pointer back into a const key.
    void* userdata = const_cast<SecretKey*>(&key);
    // The three null callbacks are hash signing, decryption and deinitialisation. With no
    // deinitialiser GnuTLS leaves `key` alone when it drops `privkey`.
    if (int r = gnutls_privkey_import_ext4(privkey, userdata, sign_data, nullptr, nullptr, nullptr, key_info, 0); r < 0) {
      gnutls_privkey_deinit(privkey);
      gnutls_pcert_deinit(pcert);
      gnutls_free(pcert);
      return gnutls_fail("signing key", r);
    }
    // The credentials own the certificate and the key from here on.
    if (int r = gnutls_certificate_set_key(out->creds, nullptr, 0, pcert, 1, privkey); r < 0) {
      gnutls_privkey_deinit(privkey);
      gnutls_pcert_deinit(pcert);
      gnutls_free(pcert);
      return gnutls_fail("own certificate", r);
    }
    gnutls_free(pcert);  // the list was copied; its entry now belongs to the credentials
    // The check is stored in the credentials, so each session using them runs it; it finds its own
    // `Core` through the session pointer.
    gnutls_certificate_set_verify_function(out->creds, verify);
    const char* bad = nullptr;
    if (int r = gnutls_priority_init(&out->priority, kPriority, &bad); r < 0) return gnutls_fail("priority", r);
    return out;
  }
};

// What both kinds of session share: the own key, the peer check, the key log. The GnuTLS
// session pointer leads to it through `PtrBlock`, whose first member is what the QUIC crypto
// layer reads through the same pointer.
struct Core {
  struct PtrBlock {
    ngtcp2_crypto_conn_ref conn_ref;
    Core* core;
  };
  // Stream sessions: this session's own duplicate, zeroed when the session goes.
  std::optional<SecretKey> key;
  Role role = Role::kClient;
  std::string server_name;
  // Unset means no key logging: `keylog` then returns at once.
  std::optional<std::string> keylog_path;
  std::shared_ptr<Credentials> credentials;
  gnutls_session_t session = nullptr;
  // Set by `verify` after all its checks have passed, so a value here is a key that was accepted.
  std::optional<PublicKey> peer;
  std::string verify_error;
  // The session keeps this member's address, so a `Core` must not move once `init` has run; both
  // `Impl` types are held by unique_ptr for a fixed address.
  PtrBlock block{};
  std::shared_ptr<TlsConfig::State> config;  // QUIC sessions: tickets and the shared credentials

  Core(const SecretKey& k, Role r, std::string name) : key(k), role(r), server_name(std::move(name)) {
    block.core = this;
  }
  // For QUIC sessions: `key` stays empty, so `init` must be given shared credentials.
  Core(Role r, std::string name) : role(r), server_name(std::move(name)) { block.core = this; }
  ~Core() {
    // The session goes before the credentials it uses, and they before the key they sign with.
    if (session) gnutls_deinit(session);
    credentials.reset();
    key.reset();
  }

  // Valid only after `init` has set the session pointer to `block`; the callbacks below all start
  // here.
  static Core* of(gnutls_session_t s) { return static_cast<PtrBlock*>(gnutls_session_get_ptr(s))->core; }

  // Exactly one raw-key certificate of 44 bytes holding a valid point; a client also wants
  // the very key that its server name names.
  static int verify(gnutls_session_t s) {
    Core* self = of(s);
    // A return of -1 makes GnuTLS abort the handshake with a general certificate error, so the
    // precise reason is kept in `verify_error` for the caller to report.
    auto fail = [&](std::string why) {
      self->verify_error = std::move(why);
      return -1;
    };
    if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return fail("not a raw public key");
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(s, &count);
    if (list == nullptr || count == 0) return fail("no certificate");
    if (count != 1) return fail("unknown issuer");
    auto key = public_key_from_cert(std::span<const std::uint8_t>(list[0].data, list[0].size));
    if (self->role == Role::kClient) {
      // An IP address gets its own message; it could not pass as an endpoint name anyway.
      if (netmon::IpAddr::parse(self->server_name)) return fail("unsupported name type");
      auto expected = parse_server_name(self->server_name);
      if (!expected) return fail("not valid for name");
      // A key that does not decode and a valid key of another endpoint give a client the same
      // answer.
      if (!key || *key != *expected) return fail("unknown issuer");
    } else if (!key) {
      return fail("invalid public key");
    }
    self->peer = key;
    return 0;
  }

  // Called by GnuTLS once for each secret. It returns 0 on failure too, so that a key log that
  // cannot be written does not break the handshake.
  static int keylog(gnutls_session_t s, const char* label, const gnutls_datum_t* secret) {
    Core* self = of(s);
    if (!self->keylog_path) return 0;
    gnutls_datum_t client_random{}, server_random{};
    gnutls_session_get_random(s, &client_random, &server_random);
    // The secrets open every recorded session: a file we create is the owner's alone.
    int fd = ::open(self->keylog_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "a");
    // `fdopen` takes over the descriptor only when it succeeds; otherwise it must be closed here.
    if (f == nullptr && fd >= 0) ::close(fd);
    if (f == nullptr) {
      log::warn(kTarget, "cannot open the key log file", {{"path", *self->keylog_path}});
      return 0;
    }
    // One line is the label, the client random and the secret, the last two in hexadecimal. It is
    // built whole and written in one call to a file opened for appending, so sessions sharing the
    // file add to its end.
    std::string line = std::string(label) + " " + hex(client_random.data, client_random.size) + " " +
                       hex(secret->data, secret->size) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
    return 0;
  }

  // The session with our checks, over `shared` credentials or, without them, its own.
  Result<void> init(bool keylog_on, const std::vector<std::string>& alpns, unsigned extra_flags,
                    std::shared_ptr<Credentials> shared = nullptr) {
    bool server = role == Role::kServer;
    auto gnutls_fail = [](std::string what, int code) { return fail(what + ": " + gnutls_text(code)); };
    if (keylog_on) {
      log::warn(kTarget, "enabling SSLKEYLOGFILE for TLS pre-master keys");
      // An empty variable counts as unset.
      if (const char* path = std::getenv("SSLKEYLOGFILE"); path != nullptr && *path != 0) keylog_path = path;
    }
    // Shared credentials already carry `verify`, given to them by `TlsConfig::State`. The other
    // branch dereferences `key`, which just the stream constructor fills.
    if (shared) {
      credentials = std::move(shared);
    } else {
      auto own = Credentials::make(*key, verify);
      if (!own) return std::unexpected(own.error());
      credentials = std::move(*own);
    }

    // Raw public keys are off in GnuTLS unless this flag is given, whatever the priority string
    // says.
    if (int r = gnutls_init(&session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | extra_flags);
        r < 0) {
      return gnutls_fail("session", r);
    }
    // Must come before the handshake: `verify` and `keylog` reach this object through the pointer.
    gnutls_session_set_ptr(session, &block);
    // Ours replaces the library's own writer, which would follow SSLKEYLOGFILE unasked.
    gnutls_session_set_keylog_function(session, keylog);
    if (int r = gnutls_priority_set(session, credentials->priority); r < 0) return gnutls_fail("priority", r);
    if (int r = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials->creds); r < 0) {
      return gnutls_fail("credentials", r);
    }
    // A TLS server does not ask for a client certificate by default; without this line clients
    // would stay anonymous and `peer` empty.
    if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> protos;
    for (auto& a : alpns) {
      // The entries point into the strings of `alpns`; the casts only satisfy the C struct, which
      // has no const.
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    }
    if (!protos.empty()) {
      // With server precedence the order of our own list decides: ours "a, b" against a client's
      // "b, a" selects "a".
      if (int r = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                            server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
          r < 0) {
        return gnutls_fail("ALPN", r);
      }
    }
    // No server_name extension: the name serves only our own check of the server's key.
    return {};
  }
};

struct Session::Impl {
  Core core;
  Impl(const SecretKey& k, const SessionOptions& o) : core(k, o.role, o.server_name) {}
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

// `key` is copied into the session, so the caller's may go afterwards. `fd` is not taken over:
// nothing here closes it, and it must stay open while the session is in use.
Result<std::unique_ptr<Session>> Session::create(const SecretKey& key, SessionOptions options, int fd) {
  auto impl = std::make_unique<Impl>(key, options);
  Core& m = impl->core;
  if (auto r = m.init(options.keylog, options.alpns, 0); !r) return std::unexpected(r.error());
  gnutls_transport_set_int(m.session, fd);
  // A peer that hung up must give an error, not a SIGPIPE that ends the process.
  gnutls_transport_set_push_function(m.session, [](gnutls_transport_ptr_t p, const void* data, std::size_t size) {
    return ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(p)), data, size, MSG_NOSIGNAL);
  });
  // In milliseconds: a silent peer can hold `handshake` for ten seconds at most.
  gnutls_handshake_set_timeout(m.session, 10000);
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

// Fills `alpn_` and `peer_key_`, and succeeds only when a protocol was agreed and the peer's key
// accepted.
Result<void> Session::handshake() {
  int r;
  do {
    // Non-fatal codes, such as an interrupted call or a warning alert, leave the handshake
    // resumable, so it is simply called again.
    r = gnutls_handshake(impl_->core.session);
  } while (r < 0 && gnutls_error_is_fatal(r) == 0);
  if (r < 0) {
    // The reason from `verify` comes first, as GnuTLS's own text would say only that the
    // certificate was refused.
    std::string why = impl_->core.verify_error.empty() ? gnutls_text(r) : impl_->core.verify_error;
    return fail("TLS handshake failed", Error(why));
  }
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(impl_->core.session, &selected) < 0 || selected.size == 0) {
    // GnuTLS completes a handshake whose client offered no protocol at all.
    gnutls_alert_send(impl_->core.session, GNUTLS_AL_FATAL, GNUTLS_A_NO_APPLICATION_PROTOCOL);
    return fail("no ALPN provided");
  }
  alpn_.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  peer_key_ = impl_->core.peer;
  if (!peer_key_) return fail("Protocol error: no remote id available");
  return {};
}

// Client tickets by server name: at most 8 per server, the least recently used server goes
// first when the store is full.
class SessionStore {
 public:
  explicit SessionStore(std::size_t servers) : servers_(servers) {}

  // Adds a ticket as the newest of its server and makes that server the most recently used. The
  // list and the map hold the same names and must change together.
  void put(const std::string& name, std::vector<std::uint8_t> ticket) {
    std::lock_guard hold(lock_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) {
      // A store of no servers keeps nothing; going on would call `back()` on an empty list.
      if (servers_ == 0) return;
      if (by_name_.size() >= servers_) {
        // The map entry goes first, because its name is read from the list node that the next line
        // destroys.
        by_name_.erase(lru_.back());
        lru_.pop_back();
      }
      lru_.push_front(name);
      it = by_name_.emplace(name, Entry{{}, lru_.begin()}).first;
    } else {
      // Splicing moves the node without invalidating iterators, so `place` stays right.
      lru_.splice(lru_.begin(), lru_, it->second.place);
    }
    auto& tickets = it->second.tickets;
    tickets.push_back(std::move(ticket));
    while (tickets.size() > kPerServer) tickets.pop_front();
  }

  // The newest ticket, taken out: a TLS 1.3 ticket serves one resumption.
  std::optional<std::vector<std::uint8_t>> take(const std::string& name) {
    std::lock_guard hold(lock_);
    auto it = by_name_.find(name);
    // An entry whose tickets are used up stays in the map and still counts as a server until it is
    // evicted. Taking does not refresh its place in the order; only `put` does.
    if (it == by_name_.end() || it->second.tickets.empty()) return std::nullopt;
    auto ticket = std::move(it->second.tickets.back());
    it->second.tickets.pop_back();
    return ticket;
  }

  // Counted in servers, not tickets: a maximum of 256 tickets gives 32.
  std::size_t capacity() const { return servers_; }

 private:
  static constexpr std::size_t kPerServer = 8;
  struct Entry {
    std::deque<std::vector<std::uint8_t>> tickets;
    // This server's node in `lru_`, kept so that it can be moved to the front without a search.
    std::list<std::string>::iterator place;
  };
  // Guards `lru_` and `by_name_`, as sessions of one configuration share the store.
  std::mutex lock_;
  std::size_t servers_;
  std::list<std::string> lru_;
  std::unordered_map<std::string, Entry> by_name_;
};

// Shared by the `TlsConfig`, each `CryptoConfig` made from it and each QUIC session, and freed
// with the last of them. A running session can therefore outlive the configuration it came from.
struct TlsConfig::State {
  SecretKey key;
  // Seals the tickets of all server sessions of this state, so one session can resume from a
  // ticket another sent. A new state makes a new key, and older tickets then lead to a full
  // handshake.
  gnutls_datum_t ticket_key{};
  SessionStore store;
  // Every QUIC session of the endpoint uses these; declared after `key`, which they sign with.
  Result<std::shared_ptr<Credentials>> credentials;
  // A failure to build the credentials is kept rather than thrown; `make_config` and
  // `QuicSession::create` report it.
  State(const SecretKey& k, std::size_t servers)
      : key(k), store(servers), credentials(Credentials::make(key, Core::verify)) {
    gnutls_session_ticket_key_generate(&ticket_key);
  }
  ~State() {
    credentials = std::shared_ptr<Credentials>();
    if (ticket_key.data) {
      // Unlike a plain memset before a free, this one is not optimised away.
      gnutls_memset(ticket_key.data, 0, ticket_key.size);
      gnutls_free(ticket_key.data);
    }
  }
};

// The state copies `key_`, so `key_` has to be declared ahead of `state_` in the class.
TlsConfig::TlsConfig(SecretKey key, std::size_t max_tickets)
    : key_(std::move(key)), state_(std::make_shared<State>(key_, session_store_servers(max_tickets))) {}
TlsConfig::~TlsConfig() = default;
std::size_t TlsConfig::session_store_capacity() const { return state_->store.capacity(); }

namespace {

std::expected<CryptoConfig, TlsConfigBuildError> make_config(const std::shared_ptr<TlsConfig>& tls, Role role,
                                                            bool keylog) {
  gnutls_priority_t priority = nullptr;
  const char* bad = nullptr;
  // A trial parse, whose result is dropped at once: it reports an unusable priority string when
  // the configuration is built instead of at the first connection.
  if (int r = gnutls_priority_init(&priority, kPriority, &bad); r < 0) {
    return std::unexpected(TlsConfigBuildError(TlsConfigBuildError::Kind::kCryptoProviderIncompatible,
                                               cause(ExternalError("TlsError", gnutls_text(r)))));
  }
  gnutls_priority_deinit(priority);
  if (!tls->state()->credentials) {
    return std::unexpected(TlsConfigBuildError(TlsConfigBuildError::Kind::kCryptoProviderIncompatible,
                                               cause(ExternalError("TlsError", tls->state()->credentials.error().message()))));
  }
  // QUIC protects its Initial packets with AES-128-GCM whatever is negotiated later, so no
  // connection could start without it.
  if (gnutls_cipher_get_id("AES-128-GCM") == GNUTLS_CIPHER_UNKNOWN) {
    return std::unexpected(TlsConfigBuildError(TlsConfigBuildError::Kind::kCryptoProviderNoInitialCipherSuite,
                                               cause(ExternalError("NoInitialCipherSuite", "no initial cipher suite"))));
  }
  if (keylog) log::warn(kTarget, "enabling SSLKEYLOGFILE for TLS pre-master keys");
  return CryptoConfig{role, keylog, tls->state()};
}

}  // namespace

std::expected<CryptoConfig, TlsConfigBuildError> server_config(const std::shared_ptr<TlsConfig>& tls, bool keylog) {
  return make_config(tls, Role::kServer, keylog);
}
std::expected<CryptoConfig, TlsConfigBuildError> client_config(const std::shared_ptr<TlsConfig>& tls, bool keylog) {
  return make_config(tls, Role::kClient, keylog);
}

struct QuicSession::Impl {
  Core core;
  Impl(Role role, std::string name) : core(role, std::move(name)) {}

  // Runs on a client after each NewSessionTicket message has been processed. It files the
  // resumption data under the server name, the same key that `create` takes it out by. The
  // returned copy is ours to free, and the handshake goes on even when there is no data to store.
  static int on_ticket(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    Core* c = Core::of(s);
    gnutls_datum_t data{};
    if (gnutls_session_get_data2(s, &data) == 0) {
      c->config->store.put(c->server_name, std::vector<std::uint8_t>(data.data, data.data + data.size));
      gnutls_free(data.data);
    }
    return 0;
  }
};

QuicSession::QuicSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicSession::~QuicSession() = default;

Result<std::unique_ptr<QuicSession>> QuicSession::create(const CryptoConfig& config, const std::vector<std::string>& alpns,
                                                         const std::string& server_name, GetConn get_conn,
                                                         void* user_data) {
  auto impl = std::make_unique<Impl>(config.role, server_name);
  Core& m = impl->core;
  // Holding the state keeps the shared credentials, the key they sign with and the ticket store
  // alive for the whole session.
  m.config = config.state;
  // Must precede the call to `init` below, which dereferences the result.
  if (!config.state->credentials) return std::unexpected(config.state->credentials.error());
  bool server = config.role == Role::kServer;
  // The key-log warning was given once for the configuration; this only opens the file.
  if (config.keylog) {
    if (const char* path = std::getenv("SSLKEYLOGFILE"); path != nullptr && *path != 0) m.keylog_path = path;
  }
  // No early data either way: the server refuses 0-RTT, since replayed early data could
  // repeat a request. Tickets go out once the handshake is complete.
  if (auto r = m.init(false, alpns, server ? GNUTLS_NO_AUTO_SEND_TICKET : 0, *config.state->credentials); !r) {
    return std::unexpected(r.error());
  }
  // ngtcp2's callbacks use these two to get from the TLS session to the connection, so they must
  // be set before the handshake starts.
  m.block.conn_ref.get_conn = get_conn;
  m.block.conn_ref.user_data = user_data;
  int r = server ? ngtcp2_crypto_gnutls_configure_server_session(m.session)
                 : ngtcp2_crypto_gnutls_configure_client_session(m.session);
  if (r != 0) return fail("cannot prepare the TLS session for QUIC");
  if (server) {
    if (int t = gnutls_session_ticket_enable_server(m.session, &config.state->ticket_key); t < 0) {
      return fail("session tickets: " + gnutls_text(t));
    }
  } else {
    // Taking removes the ticket, so two connections to one server never offer the same one. With
    // none left the client does a full handshake.
    if (auto ticket = config.state->store.take(server_name)) {
      gnutls_datum_t d{ticket->data(), static_cast<unsigned>(ticket->size())};
      gnutls_session_set_data(m.session, d.data, d.size);
    }
    // Tickets arrive after the handshake, so the hook stays in place for the life of the session.
    gnutls_handshake_set_hook_function(m.session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, Impl::on_ticket);
  }
  // Sets the list from `init` again, now with the mandatory flag: a client whose protocols have
  // none in common with ours is refused during the handshake. Stream sessions look at the outcome
  // in `Session::handshake` instead.
  if (server && !alpns.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (auto& a : alpns) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    }
    gnutls_alpn_set_protocols(m.session, protos.data(), static_cast<unsigned>(protos.size()),
                              GNUTLS_ALPN_SERVER_PRECEDENCE | GNUTLS_ALPN_MANDATORY);
  }
  return std::unique_ptr<QuicSession>(new QuicSession(std::move(impl)));
}

// Borrowed: the handle is freed with this object and must not be deinitialised by the caller.
void* QuicSession::native_handle() const { return impl_->core.session; }

std::size_t QuicSession::peer_certificate_count() const {
  unsigned count = 0;
  if (gnutls_certificate_get_peers(impl_->core.session, &count) == nullptr) return 0;
  return count;
}

std::optional<PublicKey> QuicSession::peer_key() const {
  // Our check decoded it already.
  if (impl_->core.peer) return impl_->core.peer;
  // A resumed TLS 1.3 handshake carries no certificate message, so the check may not have run; the
  // key is then read from the certificate GnuTLS holds for the session, if there is exactly one.
  unsigned count = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(impl_->core.session, &count);
  if (list == nullptr || count != 1) return std::nullopt;
  return public_key_from_cert(std::span<const std::uint8_t>(list[0].data, list[0].size));
}

std::optional<std::string> QuicSession::alpn() const {
  gnutls_datum_t selected{};
  // No protocol agreed, or none yet, gives nullopt rather than an empty string.
  if (gnutls_alpn_get_selected_protocol(impl_->core.session, &selected) < 0 || selected.size == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// Empty unless the check refused the peer.
const std::string& QuicSession::verify_error() const { return impl_->core.verify_error; }
bool QuicSession::resumed() const { return gnutls_session_is_resumed(impl_->core.session) != 0; }
// For servers: `create` turned automatic tickets off, so one goes out only when this is called,
// once the handshake is complete.
void QuicSession::send_ticket() { gnutls_session_ticket_send(impl_->core.session, 1, 0); }

}  // namespace yw::peer::tls
