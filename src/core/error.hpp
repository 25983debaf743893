// error.hpp: the error value of every fallible operation. Each layer wraps the error below
// it with one cause in its own words, so the command line can print the whole story.
#pragma once

#include <expected>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace yw {

class Error final {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // `message` caused by `cause`: the cause is kept below this one in the chain.
  Error(std::string message, Error cause);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // This message and every cause below it, outermost first.
  std::vector<std::string> chain() const;
  // The chain joined with ": ", for one-line logs.
  std::string full() const;

  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error() = default;

 private:
  std::string message_;
  std::unique_ptr<Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}

// An operation as its failures name it: "cannot <action>", or "cannot <action> <subject>"
// ("cannot append timeline item for agent", "a1b2"). Both texts are the caller's and must
// outlive it; the message is built only on failure.
struct Doing {
  std::string_view action;
  std::string_view subject{};

  // `cause` below the operation's name.
  Error failed(Error cause) const;
  // `result` as it is, but a failure below the operation's name.
  template <class T>
  Result<T> operator()(Result<T> result) const {
    if (!result) return std::unexpected(failed(std::move(result.error())));
    return result;
  }
};

// Thrown by check(): a broken invariant is a bug, not an expected failure.
class InvariantError final : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Stops the current task when an invariant does not hold.
void check(bool condition, std::string_view why,
           std::source_location where = std::source_location::current());

}  // namespace yw
