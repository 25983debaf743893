// tls.hpp: TLS 1.3 sessions that authenticate both sides by raw Ed25519 public keys. The
// signing key stays in our memory (signatures through libsodium); the peer's key, the ALPN
// and the key log are checked and written by our own code, not left to the TLS library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <expected>
#include <vector>

#include "core/error.hpp"
#include "peer/error.hpp"
#include "peer/tls/identity.hpp"

struct ngtcp2_conn;
struct ngtcp2_crypto_conn_ref;

namespace yw::peer::tls {

enum class Role { kClient, kServer };

struct SessionOptions {
  Role role = Role::kClient;
  // Client: the offered protocols; server: the accepted ones, one of which must be chosen.
  std::vector<std::string> alpns;
  // Client only: the server name of the endpoint id we expect (see server_name()).
  std::string server_name;
  // Write TLS secrets to the file named by SSLKEYLOGFILE.
  bool keylog = false;
};

class Session final {
 public:
  // A session over the connected stream socket `fd`, which stays the caller's.
  static Result<std::unique_ptr<Session>> create(const SecretKey& key, SessionOptions options, int fd);
  ~Session();

  // Runs the whole handshake (blocking), then checks the negotiated protocol.
  Result<void> handshake();
  // After a handshake: the key the peer proved, and the negotiated protocol.
  const std::optional<PublicKey>& peer_key() const { return peer_key_; }
  const std::string& alpn() const { return alpn_; }

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::optional<PublicKey> peer_key_;
  std::string alpn_;
};

// The endpoint's TLS state, built once at bind and shared by every handshake: the identity,
// the server's session-ticket key and the client's session-ticket store.
class TlsConfig final {
 public:
  TlsConfig(SecretKey key, std::size_t max_tickets);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  const SecretKey& secret_key() const { return key_; }
  // The store's room in servers, 8 tickets each.
  std::size_t session_store_capacity() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  SecretKey key_;
  std::shared_ptr<State> state_;
};

// A QUIC crypto configuration of one role, without protocol names: the endpoint copies it
// with the names of the moment (the accepted ones, or each dial's).
struct CryptoConfig {
  Role role = Role::kClient;
  bool keylog = false;
  std::shared_ptr<TlsConfig::State> state;
};

std::expected<CryptoConfig, TlsConfigBuildError> server_config(const std::shared_ptr<TlsConfig>& tls, bool keylog);
std::expected<CryptoConfig, TlsConfigBuildError> client_config(const std::shared_ptr<TlsConfig>& tls, bool keylog);

using GetConn = ngtcp2_conn* (*)(ngtcp2_crypto_conn_ref*);

// The TLS session of one QUIC connection, driven by the QUIC layer's crypto callbacks.
class QuicSession final {
 public:
  // `server_name` is the client's expected server (see server_name()); the server leaves it
  // empty. `get_conn` with `user_data` is how the QUIC crypto layer finds the connection.
  static Result<std::unique_ptr<QuicSession>> create(const CryptoConfig& config, const std::vector<std::string>& alpns,
                                                     const std::string& server_name, GetConn get_conn, void* user_data);
  ~QuicSession();

  void* native_handle() const;  // the gnutls_session_t
  // The peer's certificates as sent: their count, and the key when there is exactly one.
  std::size_t peer_certificate_count() const;
  std::optional<PublicKey> peer_key() const;
  std::optional<std::string> alpn() const;
  // Why our certificate check refused the peer, when it did.
  const std::string& verify_error() const;
  bool resumed() const;
  // Server: sends a session ticket once the handshake is complete.
  void send_ticket();

  struct Impl;

 private:
  explicit QuicSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace yw::peer::tls
