/*
 * Forwards calls to the session; all but kill and the claude lookup hold an event scope until they
 * return. Send, steer and interrupt run against a deadline and get a two-layer result: an empty
 * outer value means time ran out, a filled one carries the session's own success or error. The
 * other operations wait as long as the session takes.
 */
#include "agent/provider.hpp"

#include "agent/claude/session.hpp"
#include "agent/internal/deadline.hpp"

namespace yw::agent {

// The dynamic_cast needs the complete session type, which the header only forward-declares.
claude::ClaudeSession* Provider::claude() const { return session_as<claude::ClaudeSession>(); }

Task<Result<void>> Provider::send(std::string text, std::vector<protocol::ImageAttachment> images) {
  auto scope = events_.operation();
  auto done = co_await internal::within(deadlines_.send, session_->send(std::move(text), std::move(images)));
  // With the default 10s, an error at 3s returns here without a kill; only silence until 10s goes
  // on.
  if (done) co_return std::move(*done);
  // Awaited outside the deadline, so the caller can wait longer than the limit.
  co_await kill();
  co_return fail("provider send timed out; process stopped");
}

Task<Result<void>> Provider::steer(std::string text, std::vector<protocol::ImageAttachment> images) {
  auto scope = events_.operation();
  auto done = co_await internal::within(deadlines_.steer, session_->steer(std::move(text), std::move(images)));
  if (done) co_return std::move(*done);
  // Unlike send, this timeout does not end the process.
  co_return fail("the provider did not take the message in time");
}

Task<Result<void>> Provider::interrupt() {
  auto scope = events_.operation();
  auto done = co_await internal::within(deadlines_.interrupt, session_->interrupt());
  if (done) co_return std::move(*done);
  co_await kill();
  co_return fail("provider stop timed out; process stopped");
}

Task<Result<void>> Provider::answer(std::string request_id, protocol::PermissionDecision decision) {
  auto scope = events_.operation();
  co_return co_await session_->answer(std::move(request_id), std::move(decision));
}

Task<Result<void>> Provider::set_mode(protocol::AccessMode mode) {
  auto scope = events_.operation();
  co_return co_await session_->set_mode(mode);
}

Task<Result<bool>> Provider::set_model(std::optional<std::string> model, std::optional<std::string> effort) {
  auto scope = events_.operation();
  co_return co_await session_->set_model(std::move(model), std::move(effort));
}

Task<Result<void>> Provider::stop_task(std::string task_id) {
  auto scope = events_.operation();
  co_return co_await session_->stop_task(std::move(task_id));
}

// Opens no scope itself; send and interrupt still hold theirs here.
Task<void> Provider::kill() { co_await session_->kill(); }

}  // namespace yw::agent
