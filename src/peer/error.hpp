// error.hpp: the error model of the peer stack. Every error is a typed value with a variant, a
// fixed message (or none: a transparent variant shows its cause instead), an optional cause and
// an optional place of creation, and renders in four forms: display, alternate display (the
// causes joined by ": "), debug (causes under "Caused by:") and alternate debug (the fields).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yw::peer {

struct Location {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// On when YW_BACKTRACE is "1" or "full", or YW_ERROR_LOCATION is "1"; read once per process.
bool location_capture_on();
std::optional<Location> capture_location(std::source_location where);

class StackError;
using Cause = std::shared_ptr<const StackError>;

class StackError {
 public:
  virtual ~StackError() = default;

  // The type's debug label and the variant's name ("" for a record).
  virtual std::string_view type_name() const = 0;
  virtual std::string_view variant_name() const { return {}; }
  virtual bool transparent() const { return false; }
  // The own message; a transparent variant answers "Type::Variant".
  virtual std::string message() const = 0;
  // Alternate debug form of this value alone, fields and source included.
  virtual std::string alternate_debug() const;

  const StackError* source() const { return source_.get(); }
  const std::optional<Location>& meta() const { return meta_; }

  std::string to_string() const;  // plain display
  std::string alternate() const;  // alternate display
  std::string debug() const;

 protected:
  StackError(Cause source, std::source_location where);
  // Fields for the alternate debug form, in table order, already in their debug forms.
  virtual std::vector<std::pair<std::string_view, std::string>> fields() const { return {}; }

 private:
  Cause source_;
  std::optional<Location> meta_;
};

template <class E>
Cause cause(E error) {
  return std::make_shared<const E>(std::move(error));
}

// An error of a platform component (I/O, QUIC, TLS library, HTTP client, DNS resolver, URL
// parser): only its display text and kind are passed on.
class ExternalError final : public StackError {
 public:
  ExternalError(std::string kind, std::string message,
                std::source_location where = std::source_location::current());
  // The causes several places wrap, each with its one kind: an I/O error ("Io"), an HTTP
  // client's ("Http").
  static ExternalError io(std::string message, std::source_location where = std::source_location::current());
  static ExternalError http(std::string message, std::source_location where = std::source_location::current());
  std::string_view type_name() const override { return kind_; }
  std::string message() const override { return message_; }
  std::string alternate_debug() const override;

 private:
  std::string kind_;
  std::string message_;
};

// The type-erased any error; cheap to clone, so it is the shared any error too.
class AnyError final : public StackError {
 public:
  explicit AnyError(Cause stack_error);
  // Any other error, with the place where it was wrapped.
  static AnyError from_std(std::string kind, std::string message,
                           std::source_location where = std::source_location::current());
  std::string_view type_name() const override { return "AnyError"; }
  bool transparent() const override { return true; }
  std::string message() const override;
  std::string alternate_debug() const override;

 private:
  AnyError(Cause held, bool is_std, std::source_location where);
  bool is_std_ = false;
};

// The per-type frame: a kind, its name, its message or transparency, and the capture.
template <class Self, class KindT>
class TypedError : public StackError {
 public:
  using Kind = KindT;
  Kind kind() const { return kind_; }
  std::string_view type_name() const override { return Self::kTypeName; }
  std::string_view variant_name() const override { return Self::kVariants[index()].name; }
  bool transparent() const override { return Self::kVariants[index()].message.empty(); }
  std::string message() const override {
    const auto& v = Self::kVariants[index()];
    if (v.message.empty()) return std::string(Self::kTypeName) + "::" + std::string(v.name);
    return static_cast<const Self*>(this)->format_message(std::string(v.message));
  }

 protected:
  TypedError(Kind kind, Cause source, std::source_location where)
      : StackError(std::move(source), where), kind_(kind) {}

 public:
  std::string format_message(std::string fixed) const { return fixed; }

 private:
  std::size_t index() const { return static_cast<std::size_t>(kind_); }
  Kind kind_;
};

struct VariantText {
  std::string_view name;
  std::string_view message;  // empty: transparent
};

#define YW_PEER_ERROR_TYPE(Type)                                                             \
  class Type final : public TypedError<Type, Type##Kind> {                                   \
   public:                                                                                   \
    static constexpr std::string_view kTypeName = #Type;                                     \
    static const VariantText kVariants[];                                                    \
    explicit Type(Kind kind, Cause source = {},                                              \
                  std::source_location where = std::source_location::current())              \
        : TypedError(kind, std::move(source), where) {}                                      \
  }

enum class EndpointBindErrorKind {
  kSockets, kCreateQuicEndpoint, kCreateNetmonMonitor, kInvalidTransportConfig,
  kInvalidCaRootConfig, kAddressLookup, kInvalidCryptoProvider, kTlsConfigError,
};
enum class TlsConfigBuildErrorKind { kCryptoProviderIncompatible, kCryptoProviderNoInitialCipherSuite };
enum class ConnectErrorKind { kConnect, kConnecting, kConnection };
enum class ConnectWithOptionsErrorKind {
  kSelfConnect, kNoAddress, kQuic, kInternalConsistencyError, kLocallyRejected,
  kEndpointClosed, kInvalidAlpn,
};
enum class ConnectingErrorKind { kConnectionError, kHandshakeFailure, kInternalConsistencyError, kLocallyRejected };
enum class AuthenticationErrorKind { kRemoteId, kNoAlpn };
enum class AcceptErrorKind { kConnecting, kConnection, kMissingRemoteEndpointId, kNotAllowed, kUser };
enum class AlpnErrorKind { kConnectionError, kUnavailable, kUnknownHandshake };
enum class AddressLookupBuilderErrorKind { kUser, kEndpointClosed };
enum class AddressLookupErrorKind { kNoServiceConfigured, kNoResults };
enum class SignedRecordErrorKind { kPublicKey, kVerify, kInvalidRelayUrl, kHttpSend, kHttpRequest, kHttpPayload, kEncoding };
enum class GetRelayAddrErrorKind { kInvalidHostname, kNoAddrFound, kDnsLookup, kUnsupportedRelay, kUnsupportedHttps, kMissingPort };
enum class QadProbeErrorKind { kGetRelayAddr, kMissingHost, kQuic, kReceiverDropped };
enum class MeasureHttpsLatencyErrorKind { kInvalidUrl, kDnsLookup, kCreateHttpClient, kHttpRequest, kInvalidResponse };
enum class CaptivePortalErrorKind { kDnsLookup, kCreateHttpClient, kHttpRequest };
enum class ProbeErrorKind { kClientGone, kNotUseful, kHttps };
enum class ProbeSetErrorKind { kProbeFailure, kAllProbesFailed, kCancelled, kTimeout };
enum class RelayDialErrorKind { kConnect, kTimeout };

YW_PEER_ERROR_TYPE(EndpointBindError);
YW_PEER_ERROR_TYPE(TlsConfigBuildError);
YW_PEER_ERROR_TYPE(ConnectError);
YW_PEER_ERROR_TYPE(ConnectWithOptionsError);
YW_PEER_ERROR_TYPE(ConnectingError);
YW_PEER_ERROR_TYPE(AuthenticationError);
YW_PEER_ERROR_TYPE(AcceptError);
YW_PEER_ERROR_TYPE(AlpnError);
YW_PEER_ERROR_TYPE(QadProbeError);
YW_PEER_ERROR_TYPE(CaptivePortalError);
YW_PEER_ERROR_TYPE(ProbeError);
YW_PEER_ERROR_TYPE(ProbeSetError);

#undef YW_PEER_ERROR_TYPE

// Records with `meta` only.
class RecordError : public StackError {
 protected:
  explicit RecordError(std::source_location where) : StackError({}, where) {}
};
class RemoteEndpointIdError final : public RecordError {
 public:
  explicit RemoteEndpointIdError(std::source_location where = std::source_location::current())
      : RecordError(where) {}
  std::string_view type_name() const override { return "RemoteEndpointIdError"; }
  std::string message() const override { return "Protocol error: no remote id available"; }
};
class RemoteStateActorStoppedError final : public RecordError {
 public:
  explicit RemoteStateActorStoppedError(std::source_location where = std::source_location::current())
      : RecordError(where) {}
  std::string_view type_name() const override { return "RemoteStateActorStoppedError"; }
  std::string message() const override { return "endpoint state actor stopped"; }
};
// The path layer's tables of remote endpoints are full of remotes still in use.
class TooManyRemotesError final : public RecordError {
 public:
  explicit TooManyRemotesError(std::source_location where = std::source_location::current()) : RecordError(where) {}
  std::string_view type_name() const override { return "TooManyRemotesError"; }
  std::string message() const override { return "Too many remote endpoints in use"; }
};
class Closed final : public RecordError {
 public:
  explicit Closed(std::source_location where = std::source_location::current()) : RecordError(where) {}
  std::string_view type_name() const override { return "Closed"; }
  std::string message() const override { return "Endpoint is closed"; }
};

// `StaggeredError`: every attempt of a staggered DNS lookup failed.
class StaggeredError final : public RecordError {
 public:
  explicit StaggeredError(std::vector<ExternalError> errors,
                          std::source_location where = std::source_location::current())
      : RecordError(where), errors_(std::move(errors)) {}
  std::string_view type_name() const override { return "StaggeredError"; }
  std::string message() const override;
  const std::vector<ExternalError>& errors() const { return errors_; }

 protected:
  std::vector<std::pair<std::string_view, std::string>> fields() const override;

 private:
  std::vector<ExternalError> errors_;
};

class AddressLookupBuilderError final : public TypedError<AddressLookupBuilderError, AddressLookupBuilderErrorKind> {
 public:
  static constexpr std::string_view kTypeName = "AddressLookupBuilderError";
  static const VariantText kVariants[];
  static AddressLookupBuilderError user(std::string_view provenance, AnyError source,
                                        std::source_location where = std::source_location::current());
  static AddressLookupBuilderError endpoint_closed(Closed source,
                                                   std::source_location where = std::source_location::current());
  std::string format_message(std::string fixed) const;

 protected:
  std::vector<std::pair<std::string_view, std::string>> fields() const override;

 private:
  AddressLookupBuilderError(Kind kind, std::string_view provenance, Cause source, std::source_location where)
      : TypedError(kind, std::move(source), where), provenance_(provenance) {}
  std::string_view provenance_;
};

// The failure of one service during one lookup.
class AddressLookupFailure final : public StackError {
 public:
  AddressLookupFailure(std::string_view provenance, AnyError source,
                       std::source_location where = std::source_location::current());
  std::string_view type_name() const override { return "AddressLookupFailure"; }
  std::string_view variant_name() const override { return "Error"; }
  std::string message() const override;
  std::string_view provenance() const { return provenance_; }

 protected:
  std::vector<std::pair<std::string_view, std::string>> fields() const override;

 private:
  std::string_view provenance_;
};

class AddressLookupError final : public TypedError<AddressLookupError, AddressLookupErrorKind> {
 public:
  static constexpr std::string_view kTypeName = "AddressLookupError";
  static const VariantText kVariants[];
  static AddressLookupError no_service_configured(std::source_location where = std::source_location::current());
  static AddressLookupError no_results(std::vector<AddressLookupFailure> errors,
                                       std::source_location where = std::source_location::current());
  const std::vector<AddressLookupFailure>& errors() const { return errors_; }
  std::string format_message(std::string fixed) const;

 protected:
  std::vector<std::pair<std::string_view, std::string>> fields() const override;

 private:
  AddressLookupError(Kind kind, std::vector<AddressLookupFailure> errors, std::source_location where)
      : TypedError(kind, {}, where), errors_(std::move(errors)) {}
  std::vector<AddressLookupFailure> errors_;
};

class SignedRecordError final : public TypedError<SignedRecordError, SignedRecordErrorKind> {
 public:
  static constexpr std::string_view kTypeName = "SignedRecordError";
  static const VariantText kVariants[];
  explicit SignedRecordError(Kind kind, Cause source = {},
                             std::source_location where = std::source_location::current())
      : TypedError(kind, std::move(source), where) {}
  static SignedRecordError invalid_relay_url(std::string url, std::source_location where = std::source_location::current());
  static SignedRecordError http_request(std::uint16_t status, std::source_location where = std::source_location::current());

 protected:
  std::vector<std::pair<std::string_view, std::string>> fields() const override;

 private:
  std::string url_;
  std::uint16_t status_ = 0;
};

class GetRelayAddrError final : public TypedError<GetRelayAddrError, GetRelayAddrErrorKind> {
 public:
  static constexpr std::string_view kTypeName = "GetRelayAddrError";
  static const VariantText kVariants[];
  explicit GetRelayAddrError(Kind kind, Cause source = {},
                             std::source_location where = std::source_location::current())
      : TypedError(kind, std::move(source), where) {}
  static GetRelayAddrError no_addr_found(std::string url, std::string_view addr_type,
                                         std::source_location where = std::source_location::current());
  std::string format_message(std::string fixed) const;

 protected:
  std::vector<std::pair<std::string_view, std::string>> fields() const override;

 private:
  std::string url_;
  std::string_view addr_type_;
};

class MeasureHttpsLatencyError final : public TypedError<MeasureHttpsLatencyError, MeasureHttpsLatencyErrorKind> {
 public:
  static constexpr std::string_view kTypeName = "MeasureHttpsLatencyError";
  static const VariantText kVariants[];
  explicit MeasureHttpsLatencyError(Kind kind, Cause source = {},
                                    std::source_location where = std::source_location::current())
      : TypedError(kind, std::move(source), where) {}
  static MeasureHttpsLatencyError invalid_response(std::uint16_t status,
                                                   std::source_location where = std::source_location::current());
  std::string format_message(std::string fixed) const;

 protected:
  std::vector<std::pair<std::string_view, std::string>> fields() const override;

 private:
  std::uint16_t status_ = 0;
};

class RelayDialError final : public TypedError<RelayDialError, RelayDialErrorKind> {
 public:
  static constexpr std::string_view kTypeName = "RelayDialError";
  static const VariantText kVariants[];
  explicit RelayDialError(Kind kind, Cause source = {},
                          std::source_location where = std::source_location::current())
      : TypedError(kind, std::move(source), where) {}
  static RelayDialError timeout(std::chrono::seconds limit,
                                std::source_location where = std::source_location::current());
  std::string format_message(std::string fixed) const;

 protected:
  std::vector<std::pair<std::string_view, std::string>> fields() const override;

 private:
  std::chrono::seconds timeout_{0};
};

// The standard reason phrase of an HTTP status code, or empty.
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace yw::peer
