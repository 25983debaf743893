/*
 * Implements the lookups on plain request and response values and the builders for short answers.
 * path() and authority() both rest on absolute_form(), which gives offsets into the target, and
 * both header() methods share find(). Apart from the literal "/", the returned views point into
 * the object's own strings and are valid only while those stay unchanged.
 */
#include "daemon/http/message.hpp"

#include <algorithm>

namespace yw::daemon::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first because std::equal with three iterators would read past the end
  // of a shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::optional<std::string_view> find(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (same_name(h.name, name)) return h.value;
  return std::nullopt;
}

// Where the authority of an absolute-form target ("http://host:port/path", RFC 9112) begins,
// and where the path after it begins (npos: none, the path is "/").
struct AbsoluteForm {
  std::size_t authority = 0;
  std::size_t path = 0;
};

std::optional<AbsoluteForm> absolute_form(std::string_view target) {
  const std::size_t scheme = target.find("://");
  if (target.starts_with('/') || scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  const bool letters = std::ranges::all_of(target.substr(0, scheme),
                                           [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  if (!letters) return std::nullopt;
  return AbsoluteForm{.authority = scheme + 3, .path = target.find_first_of("/?", scheme + 3)};
}

}  // namespace

std::string_view Request::path() const {
  std::string_view t = target;
  t = t.substr(0, t.find('?'));
  if (auto form = absolute_form(t))
    return form->path == std::string_view::npos ? std::string_view("/") : t.substr(form->path);
  return t;
}

std::optional<std::string_view> Request::authority() const {
  const std::string_view t = target;
  auto form = absolute_form(t);
  if (!form) return std::nullopt;
  return t.substr(form->authority, form->path == std::string_view::npos ? std::string_view::npos
                                                                         : form->path - form->authority);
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
