// image_attachment.hpp: an image sent with a message. Stored with queued messages as a JSON
// array of these records, and read from the params of the methods that send images.
#pragma once

#include <string>

#include "json/record.hpp"

namespace yw::protocol {

struct ImageAttachment {
  std::string media_type{};
  std::string data_base64{};
  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::ImageAttachment> {
  using T = protocol::ImageAttachment;
  static constexpr std::string_view name = "ImageAttachment";
  static constexpr auto fields = std::tuple{
      field("media_type", &T::media_type),
      field("data_base64", &T::data_base64),
  };
};
