#include "core/error.hpp"

#include <stdexcept>

namespace yw {

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_unique<Error>(std::move(cause))) {}

Error::Error(const Error& other)
    : message_(other.message_),
      cause_(other.cause_ ? std::make_unique<Error>(*other.cause_) : nullptr) {}

Error& Error::operator=(const Error& other) {
  if (this != &other) {
    message_ = other.message_;
    cause_ = other.cause_ ? std::make_unique<Error>(*other.cause_) : nullptr;
  }
  return *this;
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

std::string Error::full() const {
  std::string out;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!out.empty()) out += ": ";
    out += e->message();
  }
  return out;
}

Error Doing::failed(Error cause) const {
  std::string message = "cannot ";
  message += action;
  if (!subject.empty()) {
    message += ' ';
    message += subject;
  }
  return Error(std::move(message), std::move(cause));
}

void check(bool condition, std::string_view why, std::source_location where) {
  if (condition) return;
  throw InvariantError(std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                       ": invariant broken: " + std::string(why));
}

}  // namespace yw
