#include "peer/error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace yw::peer {
namespace {

ExternalError io(std::string text) { return ExternalError::io(std::move(text)); }

struct Rendering {
  std::string name;
  std::function<Cause()> make;
  std::string display;
  std::string alternate;
  std::string debug;  // with location capture off
  std::string alternate_debug;
};

TEST(PeerErrorTest, RendersEveryFormAcrossTransparentChains) {
  const std::vector<Rendering> table = {
      {"bind sockets", [] { return cause(EndpointBindError(EndpointBindError::Kind::kSockets, cause(io("Address in use")))); },
       "Failed to bind sockets", "Failed to bind sockets: Address in use",
       "Failed to bind sockets\nCaused by:\n    Address in use",
       "Sockets { source: Io(\"Address in use\"), meta: None }"},
      {"no cause", [] { return cause(EndpointBindError(EndpointBindError::Kind::kInvalidTransportConfig)); },
       "Invalid transport configuration", "Invalid transport configuration", "Invalid transport configuration",
       "InvalidTransportConfig { meta: None }"},
      {"transparent self connect",
       [] { return cause(ConnectError(ConnectError::Kind::kConnect,
                                      cause(ConnectWithOptionsError(ConnectWithOptionsError::Kind::kSelfConnect)))); },
       "Connecting to ourself is not supported", "Connecting to ourself is not supported",
       "Connecting to ourself is not supported",
       "Connect { source: SelfConnect { meta: None }, meta: None }"},
      {"handshake without remote id",
       [] {
         return cause(ConnectError(
             ConnectError::Kind::kConnecting,
             cause(ConnectingError(ConnectingError::Kind::kHandshakeFailure,
                                   cause(AuthenticationError(AuthenticationError::Kind::kRemoteId,
                                                             cause(RemoteEndpointIdError())))))));
       },
       "Failure finalizing the handshake", "Failure finalizing the handshake: Protocol error: no remote id available",
       "Failure finalizing the handshake\nCaused by:\n    Protocol error: no remote id available",
       "Connecting { source: HandshakeFailure { source: RemoteId { source: RemoteEndpointIdError { meta: None }, "
       "meta: None }, meta: None }, meta: None }"},
      {"lower-case consistency",
       [] { return cause(ConnectingError(ConnectingError::Kind::kInternalConsistencyError, cause(RemoteStateActorStoppedError()))); },
       "internal consistency error", "internal consistency error: endpoint state actor stopped",
       "internal consistency error\nCaused by:\n    endpoint state actor stopped",
       "InternalConsistencyError { source: RemoteStateActorStoppedError { meta: None }, meta: None }"},
      {"capital consistency",
       [] { return cause(ConnectWithOptionsError(ConnectWithOptionsError::Kind::kInternalConsistencyError, cause(RemoteStateActorStoppedError()))); },
       "Internal consistency error", "Internal consistency error: endpoint state actor stopped",
       "Internal consistency error\nCaused by:\n    endpoint state actor stopped",
       "InternalConsistencyError { source: RemoteStateActorStoppedError { meta: None }, meta: None }"},
      {"not allowed", [] { return cause(AcceptError(AcceptError::Kind::kNotAllowed)); }, "Not allowed.", "Not allowed.",
       "Not allowed.", "NotAllowed { meta: None }"},
      {"accept user error through any error",
       [] { return cause(AcceptError(AcceptError::Kind::kUser, cause(AnyError(cause(AlpnError(AlpnError::Kind::kUnavailable)))))); },
       "No ALPN available", "No ALPN available", "No ALPN available",
       "User { source: Stack(Unavailable { meta: None }), meta: None }"},
      {"builder closed at bind",
       [] { return cause(EndpointBindError(EndpointBindError::Kind::kAddressLookup,
                                           cause(AddressLookupBuilderError::endpoint_closed(Closed())))); },
       "Failed to create an address lookup service", "Failed to create an address lookup service: Endpoint is closed",
       "Failed to create an address lookup service\nCaused by:\n    Endpoint is closed",
       "AddressLookup { source: EndpointClosed { source: Closed { meta: None }, meta: None }, meta: None }"},
      {"builder user error",
       [] { return cause(AddressLookupBuilderError::user("dns", AnyError::from_std("Io", "no resolv.conf"))); },
       "Service 'dns' error", "Service 'dns' error: no resolv.conf",
       "Service 'dns' error\nCaused by:\n    no resolv.conf",
       "User { provenance: \"dns\", source: Std(Io(\"no resolv.conf\"), None), meta: None }"},
      {"no service", [] { return cause(AddressLookupError::no_service_configured()); },
       "No address lookup configured", "No address lookup configured", "No address lookup configured",
       "NoServiceConfigured { meta: None }"},
      {"no results, empty", [] { return cause(AddressLookupError::no_results({})); },
       "All address lookup services failed or produced no results",
       "All address lookup services failed or produced no results",
       "All address lookup services failed or produced no results", "NoResults { errors: [], meta: None }"},
      {"no results, two failures",
       [] {
         std::vector<AddressLookupFailure> f;
         f.emplace_back("dns", AnyError(cause(StaggeredError({io("timed out"), io("refused")}))));
         f.emplace_back("signed_record",
                        AnyError(cause(SignedRecordError::http_request(404))));
         return cause(AddressLookupError::no_results(std::move(f)));
       },
       "All address lookup services failed or produced no results\n    Service 'dns' failed: no calls succeeded: "
       "[timed outrefused]\n    Service 'signed_record' failed: Error resolving http request",
       "", "", ""},
      {"signed record encoding is not transparent",
       [] { return cause(SignedRecordError(SignedRecordError::Kind::kEncoding, cause(ExternalError("Encoding", "bad label")))); },
       "EncodingError", "EncodingError: bad label", "EncodingError\nCaused by:\n    bad label",
       "Encoding { source: Encoding(\"bad label\"), meta: None }"},
      {"relay url field", [] { return cause(SignedRecordError::invalid_relay_url("https://r.example/x")); },
       "Invalid relay URL", "Invalid relay URL", "Invalid relay URL",
       "InvalidRelayUrl { url: \"https://r.example/x\", meta: None }"},
      {"no relay address",
       [] { return cause(GetRelayAddrError::no_addr_found("https://relay.example./", "ipv6")); },
       "No suitable relay address found for https://relay.example./ (ipv6)",
       "No suitable relay address found for https://relay.example./ (ipv6)",
       "No suitable relay address found for https://relay.example./ (ipv6)",
       "NoAddrFound { url: \"https://relay.example./\", addr_type: \"ipv6\", meta: None }"},
      {"relay address dns is not transparent",
       [] { return cause(GetRelayAddrError(GetRelayAddrError::Kind::kDnsLookup, cause(StaggeredError({io("a")})))); },
       "DNS lookup failed", "DNS lookup failed: no calls succeeded: [a]",
       "DNS lookup failed\nCaused by:\n    no calls succeeded: [a]",
       "DnsLookup { source: StaggeredError { errors: [Io(\"a\")], meta: None }, meta: None }"},
      {"captive portal dns is transparent",
       [] { return cause(CaptivePortalError(CaptivePortalError::Kind::kDnsLookup, cause(StaggeredError({io("x"), io("y")})))); },
       "no calls succeeded: [xy]", "no calls succeeded: [xy]", "no calls succeeded: [xy]",
       "DnsLookup { source: StaggeredError { errors: [Io(\"x\"), Io(\"y\")], meta: None }, meta: None }"},
      {"https 404", [] { return cause(MeasureHttpsLatencyError::invalid_response(404)); },
       "Error response from server 404 Not Found: Some(\"Not Found\")", "", "",
       "InvalidResponse { status: 404, meta: None }"},
      {"https unknown status", [] { return cause(MeasureHttpsLatencyError::invalid_response(599)); },
       "Error response from server 599 <unknown status code>: None", "", "", ""},
      {"probe chain",
       [] {
         return cause(ProbeSetError(
             ProbeSetError::Kind::kProbeFailure,
             cause(ProbeError(ProbeError::Kind::kHttps,
                              cause(MeasureHttpsLatencyError(MeasureHttpsLatencyError::Kind::kHttpRequest,
                                                             cause(ExternalError::http("connection reset"))))))));
       },
       "Probe failed", "Probe failed: Failed to run HTTPS probe: HTTP request failed: connection reset",
       "Probe failed\nCaused by:\n    Failed to run HTTPS probe\n    HTTP request failed\n    connection reset", ""},
      {"relay dial timeout", [] { return cause(RelayDialError::timeout(std::chrono::seconds(10))); },
       "timeout (>10s) trying to establish a connection", "", "", "Timeout { timeout: 10s, meta: None }"},
      {"qad probe", [] { return cause(QadProbeError(QadProbeError::Kind::kReceiverDropped)); }, "Receiver dropped",
       "", "", ""},
      {"tls config at bind",
       [] {
         return cause(EndpointBindError(EndpointBindError::Kind::kTlsConfigError,
                                        cause(TlsConfigBuildError(TlsConfigBuildError::Kind::kCryptoProviderNoInitialCipherSuite,
                                                                  cause(ExternalError("NoInitialCipherSuite", "no initial cipher suite"))))));
       },
       "Error constructing TLS configuration",
       "Error constructing TLS configuration: The configured crypto provider is missing support for "
       "TLS13_AES_128_GCM_SHA256, which is required for QUIC initial packets.: no initial cipher suite",
       "", ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Cause e = row.make();
    EXPECT_FALSE(e->meta().has_value());
    EXPECT_EQ(e->to_string(), row.display);
    if (!row.alternate.empty()) {
      EXPECT_EQ(e->alternate(), row.alternate);
    }
    if (!row.debug.empty()) {
      EXPECT_EQ(e->debug(), row.debug);
    }
    if (!row.alternate_debug.empty()) {
      EXPECT_EQ(e->alternate_debug(), row.alternate_debug);
    }
  }
}

TEST(PeerErrorTest, TransparentVariantsAnswerTheirFallbackWhenAskedDirectly) {
  ConnectError e(ConnectError::Kind::kConnect, cause(ConnectWithOptionsError(ConnectWithOptionsError::Kind::kSelfConnect)));
  EXPECT_EQ(e.message(), "ConnectError::Connect");
  EXPECT_TRUE(e.transparent());
  EXPECT_EQ(e.kind(), ConnectError::Kind::kConnect);
  EXPECT_EQ(AlpnError(AlpnError::Kind::kConnectionError, cause(io("reset"))).message(), "AlpnError::ConnectionError");
  EXPECT_EQ(MeasureHttpsLatencyError(MeasureHttpsLatencyError::Kind::kDnsLookup, cause(StaggeredError({}))).to_string(),
            "no calls succeeded: []");
  // Of AcceptError only NotAllowed has a message of its own.
  for (auto kind : {AcceptError::Kind::kConnecting, AcceptError::Kind::kConnection,
                    AcceptError::Kind::kMissingRemoteEndpointId, AcceptError::Kind::kNotAllowed,
                    AcceptError::Kind::kUser}) {
    EXPECT_EQ(AcceptError(kind, cause(io("x"))).transparent(), kind != AcceptError::Kind::kNotAllowed);
  }
}

// The capture decision is made once per process, so this case runs in a fresh child.
TEST(PeerErrorDeathTest, LocationCaptureRecordsThePlaceOfCreation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("YW_BACKTRACE", "full", 1);
  EXPECT_EXIT(
      {
        ConnectingError e(ConnectingError::Kind::kHandshakeFailure,
                          cause(AuthenticationError(AuthenticationError::Kind::kNoAlpn)));
        bool ok = e.meta().has_value() && e.meta()->file.ends_with("error_test.cpp") && e.meta()->line > 0 &&
                  e.debug().starts_with("Failure finalizing the handshake (") &&
                  e.debug().find("\nCaused by:\n    no ALPN provided (") != std::string::npos &&
                  e.alternate_debug().find("meta: Some(Location { file: ") != std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("YW_BACKTRACE");
}

}  // namespace
}  // namespace yw::peer
