// tls.hpp: TLS 1.3 sessions that authenticate both sides by raw Ed25519 public keys. The
// signing key stays in our memory (signatures through libsodium); the peer's key, the ALPN
// and the key log are checked and written by our own code, not left to the TLS library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "peer/identity.hpp"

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

}  // namespace yw::peer::tls
