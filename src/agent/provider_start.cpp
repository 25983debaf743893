// The start of every protocol under one limit. Apart from provider.cpp because it links the
// three runners' starts.
#include "agent/provider.hpp"

#include "agent/internal/deadline.hpp"

namespace yw::agent {

namespace {

Task<Result<Provider>> start_protocol(StartOptions options, EventSender events) {
  switch (options.provider.which()) {
    case protocol::ProviderId::Which::kClaude:
      co_return co_await claude::start_provider(std::move(options), std::move(events));
    case protocol::ProviderId::Which::kCodex:
      co_return co_await codex::start_provider(std::move(options), std::move(events));
    case protocol::ProviderId::Which::kAcp:
      break;
  }
  co_return co_await acp::start_provider(std::move(options), std::move(events));
}

}  // namespace

Task<Result<Provider>> Provider::start(StartOptions options, EventSender events) {
  // The reader may report before the actor reads its channel for the first time.
  auto scope = events.operation();
  const auto limit = options.deadlines.start;
  auto done = co_await internal::within(limit, start_protocol(std::move(options), std::move(events)));
  if (done) co_return std::move(*done);
  co_return fail("provider startup timed out");
}

}  // namespace yw::agent
