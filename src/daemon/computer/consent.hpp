// consent.hpp: the computer-tools process's side of the owner's consent per app: one request
// to the running service's consent route for each app a tool call touches.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace yw::daemon::computer {

// The application a computer tool wants to look at (control false) or operate.
struct AppIdentity {
  std::string identity{};
  std::string name{};
  bool control = false;
};
// "invalid application identity" unless both texts are 1 to 256 bytes after trimming and free
// of control characters.
Result<void> validate(const AppIdentity& app);

// Where the service hands the approval handle to the process: the environment, which other
// local users cannot read (a command line they can).
inline constexpr const char* kApprovalHandleEnv = "YW_APPROVAL_HANDLE";

class ConsentClient {
 public:
  // `listen` is the service's listen address; only a loopback (or unspecified) one will do.
  static Result<std::shared_ptr<ConsentClient>> make(std::string_view listen, std::string approval_handle);

  // The status of the answer, or the transport error.
  Result<std::uint16_t> post(const AppIdentity& identity) const;
  const std::string& url() const { return url_; }

  std::chrono::milliseconds limit{79'000};

 private:
  ConsentClient(std::string url, std::string handle) : url_(std::move(url)), handle_(std::move(handle)) {}
  std::string url_;
  std::string handle_;
};

// What the consent request says of an app: its program name when known, else the name.
AppIdentity consent_identity(const std::optional<std::string>& exe, const std::string& name, bool control);

// Success gives back the process id asked for (none when none was given).
Result<std::optional<std::uint32_t>> ask_consent(const ConsentClient* client, std::optional<std::uint32_t> pid,
                                                 const std::optional<std::string>& exe, const std::string& name,
                                                 bool control);

}  // namespace yw::daemon::computer
