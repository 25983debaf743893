/*
 * Asks the local service whether a computer tool may look at or operate one app.
 * ConsentClient::make turns the listen address into a loopback URL, and ask_consent builds an
 * AppIdentity, validates it, posts it through that client and reads the status. Each post is a
 * blocking exchange that shares no connection with the next, so the calling thread waits for the
 * answer.
 */
#include "daemon/computer/consent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/http_client.hpp"
#include "core/text.hpp"
#include "daemon/socket_address.hpp"
#include "json/value.hpp"

namespace yw::daemon::computer {

namespace asio = boost::asio;

// Holds both texts to the same rules. The 256 limit counts the bytes of the untrimmed value, while
// a value of spaces alone fails because its trimmed form is empty. The decode loop stops at the
// first bad character.
Result<void> validate(const AppIdentity& app) {
  for (std::string_view value : {std::string_view(app.identity), std::string_view(app.name)}) {
    std::string_view trimmed = text::trim(value);
    bool ok = !trimmed.empty() && value.size() <= 256 && text::is_valid_utf8(value);
    std::size_t pos = 0;
    while (ok && pos < value.size()) {
      auto c = text::decode_next(value, pos);
      if (!c || text::is_control(*c)) ok = false;
    }
    if (!ok) return fail("invalid application identity");
  }
  return {};
}

namespace {
// The members in the order the route documents: identity, name, control.
std::string body(const AppIdentity& identity) {
  std::string out = "{\"identity\":";
  json::append_quoted(out, identity.identity);
  out += ",\"name\":";
  json::append_quoted(out, identity.name);
  out += identity.control ? ",\"control\":true}" : ",\"control\":false}";
  return out;
}
}  // namespace

Result<std::shared_ptr<ConsentClient>> ConsentClient::make(std::string_view listen, std::string approval_handle) {
  Result<SocketAddress> address = parse_socket_address(listen);
  if (!address) return fail("invalid daemon listen address", std::move(address.error()));
  const bool unspecified = std::all_of(address->bytes.begin(), address->bytes.end(), [](std::uint8_t b) { return b == 0; });
  if (unspecified) {
    address->bytes = {};
    if (address->family == SocketAddress::Family::kIpv4) {
      address->bytes[0] = 127;
      address->bytes[3] = 1;
    } else {
      address->bytes[15] = 1;
    }
  }
  if (!address->is_loopback()) return fail("computer tool approval requires a local daemon");
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<ConsentClient>(
      new ConsentClient("http://" + address->to_string() + "/internal/computer-consent", std::move(approval_handle)));
}

Result<std::uint16_t> ConsentClient::post(const AppIdentity& identity) const {
  HttpClientOptions options;
  options.proxy_url.reset();  // proxies never apply: the service is on this machine
  options.keep_alive = false;
  options.connect_limit = limit;
  options.read_limit = limit;
  options.request_limit = limit;
  options.log_target = "yarro_wells::computer";
  HttpClient client(std::move(options));
  HttpRequest request{.method = "POST",
                      .url = url_,
                      .headers = {{"Authorization", "Bearer " + handle_}, {"Content-Type", "application/json"}},
                      .body = body(identity)};
  asio::io_context io;
  // The outer optional tells whether the coroutine finished, the inner Result whether it got a
  // response. The handler writes here by reference, which holds because io.run() returns before
  // this local goes away.
  std::optional<Result<HttpResponse>> answer;
  asio::co_spawn(io, client.request(std::move(request)), [&answer](std::exception_ptr failure, Result<HttpResponse> r) {
    if (failure) answer = fail("the consent request failed");
    else answer = std::move(r);
  });
  io.run();
  if (!answer) return fail("the consent request did not finish");
  if (!*answer) return std::unexpected(std::move(answer->error()));
  return (*answer)->status;
}

AppIdentity consent_identity(const std::optional<std::string>& exe, const std::string& name, bool control) {
  return AppIdentity{.identity = exe ? *exe : name, .name = name, .control = control};
}

Result<std::optional<std::uint32_t>> ask_consent(const ConsentClient* client, std::optional<std::uint32_t> pid,
                                                 const std::optional<std::string>& exe, const std::string& name,
                                                 bool control) {
  if (!client) {
    return fail("the computer tools work only in a Yarro Wells chat; " + name + " was not opened to them");
  }
  // Without a process id the program name is dropped, so identity and name are then the same text.
  const AppIdentity identity = consent_identity(pid ? exe : std::nullopt, name, control);
  if (auto valid = validate(identity); !valid) return std::unexpected(std::move(valid.error()));
  Result<std::uint16_t> status = client->post(identity);
  if (!status) return std::unexpected(std::move(status.error()));
  // Only 204 grants; a 403 and even a 200 end here. On success the Result may hold an empty
  // optional, so callers must test the Result, not the process id.
  if (*status != 204) return fail("approval to use " + name + " was not granted");
  return pid;
}

}  // namespace yw::daemon::computer
