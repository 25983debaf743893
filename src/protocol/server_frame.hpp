// server_frame.hpp: the frames the service sends: the answer to a request, the error answer
// to a request, and a pushed event. A response's result is a value tree, so every object in it
// comes out with sorted keys; events and errors are written from their records as declared.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/record.hpp"
#include "protocol/event.hpp"
#include "protocol/frames.hpp"

namespace yw::protocol {

// The kinds of a server frame, also reachable as ServerFrame::Response and so on.
namespace frame {

struct Response {
  std::uint64_t id = 0;
  json::Value result{};
  friend bool operator==(const Response&, const Response&) = default;
};
struct Error {
  std::uint64_t id = 0;
  RpcError error{};
  friend bool operator==(const Error&, const Error&) = default;
};
struct EventFrame {
  protocol::Event event{};
  friend bool operator==(const EventFrame&, const EventFrame&) = default;
};

}  // namespace frame

struct ServerFrame {
  using Response = frame::Response;
  using Error = frame::Error;
  using Event = frame::EventFrame;

  // Tagged by "kind".
  using Body = std::variant<Response, Error, Event>;
  Body body{};

  ServerFrame() = default;
  template <class K>
    requires std::is_constructible_v<Body, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, ServerFrame>)
  ServerFrame(K&& kind) : body(std::forward<K>(kind)) {}

  // A method's reply as the response to request `id`: the reply becomes a value tree first.
  template <class Reply>
  static ServerFrame response(std::uint64_t id, const Reply& reply) {
    return ServerFrame(Response{id, json::to_value(reply)});
  }

  // One compact JSON text, the tag first.
  std::string serialize() const;

  friend bool operator==(const ServerFrame&, const ServerFrame&) = default;
};

// The text of the event frame of `event`, its envelope written around it: a frame record would
// hold a copy of the event, and an agent's record carries its whole queue. `room` is reserved
// first, or what the event likely takes when that is more: a long text written into storage
// that grows is held twice over while it moves. Fails as json::try_to_text does.
Result<std::string> event_frame_text(const Event& event, std::size_t room = 0);

}  // namespace yw::protocol

namespace yw::json {

template <> struct Kind<protocol::ServerFrame> {
  static bool read(Input& in, protocol::ServerFrame& out);
  static void write(Output& out, const protocol::ServerFrame& v);
};

}  // namespace yw::json
