#include "daemon/http/message.hpp"

#include <algorithm>

namespace yw::daemon::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::optional<std::string_view> find(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (same_name(h.name, name)) return h.value;
  return std::nullopt;
}

}  // namespace

std::string_view Request::path() const {
  std::string_view t = target;
  t = t.substr(0, t.find('?'));
  // An absolute-form target ("http://host:port/path", RFC 9112) routes by the path after its
  // authority; the Host header still decides which host was asked for.
  if (const std::size_t scheme = t.find("://"); !t.starts_with('/') && scheme != std::string_view::npos && scheme > 0) {
    const std::string_view name = t.substr(0, scheme);
    const bool letters = std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    if (letters) {
      const std::size_t slash = t.find('/', scheme + 3);
      return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  return t;
}

std::optional<std::string_view> Request::header(std::string_view name) const { return find(headers, name); }

std::optional<std::string_view> Response::header(std::string_view name) const { return find(headers, name); }

void Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return same_name(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

Response text_response(unsigned status, std::string body) {
  Response response{.status = status, .headers = {}, .body = std::move(body), .upgrade = nullptr};
  response.set_header("content-type", "text/plain; charset=utf-8");
  return response;
}

Response empty_response(unsigned status) { return Response{.status = status, .headers = {}, .body = {}, .upgrade = nullptr}; }

}  // namespace yw::daemon::http
