// dir_listing.hpp: a folder's sub-folders for fs.list_dir; fs.search_dirs answers with a bare
// list of entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace yw::protocol {

struct DirEntry {
  std::string name{};
  std::string path{};
  bool is_dir = false;
  bool is_git_repo = false;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct DirListing {
  std::string path{};
  std::optional<std::string> parent{};  // none for a folder without a parent
  std::vector<DirEntry> entries{};
  friend bool operator==(const DirListing&, const DirListing&) = default;
};

}  // namespace yw::protocol

namespace yw::json {

template <> struct Describe<protocol::DirEntry> {
  using T = protocol::DirEntry;
  static constexpr std::string_view name = "DirEntry";
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("path", &T::path),
      field("is_dir", &T::is_dir),
      field("is_git_repo", &T::is_git_repo),
  };
};

template <> struct Describe<protocol::DirListing> {
  using T = protocol::DirListing;
  static constexpr std::string_view name = "DirListing";
  static constexpr auto fields =
      std::tuple{field("path", &T::path), field("parent", &T::parent), field("entries", &T::entries)};
};

}  // namespace yw::json
