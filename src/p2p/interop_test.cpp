// Checks the stream proof and device approvals against a phone side written apart, in Python's
// `cryptography` (tests/fakes/phone_crypto.py): what it signs verifies here, and what we sign
// verifies there.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/encoding.hpp"
#include "p2p/approval.hpp"
#include "p2p/p256_test_key.hpp"
#include "p2p/proof.hpp"
#include "peer/tls/identity.hpp"

extern char** environ;

namespace yw::p2p {
namespace {

// The status stays -1 unless the child ran and exited by itself, so a failed pipe, a failed spawn
// or a death by signal can't pass for exit code 0.
struct Ran {
  int status = -1;
  std::string out;
};

// The script under a time limit of its own; standard error goes to the test's.
Ran phone(std::vector<std::string> args) {
  // The list of strings has to be complete before pointers into it are taken: growing the vector
  // moves the strings, and short ones carry their characters inside the object. The closing null
  // pointer marks the end of the arguments for posix_spawn.
  std::vector<std::string> argv = {"/usr/bin/timeout", "60", "/usr/bin/python3", YW_PHONE_CRYPTO};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, descriptor 1 becomes the pipe's write end, so what the script prints lands in
  // `out`; the read end is of no use there.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Ran ran;
  char buffer[4096];
  // Reading comes before waitpid because a child that fills the pipe blocks until someone reads,
  // and would then never exit. The loop ends when no write end is open any more, which is why the
  // parent has closed its own by now.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) ran.out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  // Without a child there is nothing to wait for, and the status is still -1.
  if (spawned != 0) return ran;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// Output that isn't JSON, or has no string under `key`, gives empty text and raises no failure
// here; it shows up later, where the caller decodes or verifies the value.
std::string field(const std::string& out, std::string_view key) {
  auto value = json::parse(out);
  if (!value) return {};
  const std::string* text = value->find_string(key);
  return text ? *text : std::string();
}

std::string hex(std::span<const std::uint8_t> bytes) { return encoding::hex_encode(bytes); }

// Text that doesn't decode to exactly N bytes leaves the array zeroed, without a failed
// expectation.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const std::string& hex_text) {
  std::array<std::uint8_t, N> out{};
  auto bytes = encoding::hex_decode(hex_text);
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The phone signs and we answer, then the script judges our answer: once as it is and once with a
// flipped bit.
TEST(Interop, StreamProofBothWays) {
  auto computer = peer::SecretKey::generate();
  proof::ProofTranscript transcript;
  const std::string hello = R"({"type":"connect","protocol":1,"device_name":"Telefon \u00e7","proof":true})";
  const std::string reply = R"({"type":"accepted","protocol":1,"computer_name":"Desk","hostname":"desk","os":"linux","version":"1.0.0"})";
  transcript.hello.assign(hello.begin(), hello.end());
  transcript.reply.assign(reply.begin(), reply.end());
  // Fixed, distinct bytes: the largest is 31 * 7 = 217, so nothing wraps.
  for (std::size_t i = 0; i < 32; ++i) transcript.computer_nonce[i] = static_cast<std::uint8_t>(i * 7);
  const std::string computer_key = hex(computer.public_key().bytes());
  // Both script commands take these four in this order; only what follows them differs.
  const std::vector<std::string> common = {hex(transcript.hello), hex(transcript.reply), hex(transcript.computer_nonce),
                                           computer_key};

  Ran signed_there = phone({"sign-proof", common[0], common[1], common[2], common[3]});
  ASSERT_EQ(signed_there.status, 0) << signed_there.out;
  const auto phone_key = array_of<32>(field(signed_there.out, "phone_key"));
  auto payload = encoding::hex_decode(field(signed_there.out, "payload"));
  ASSERT_TRUE(payload && payload->size() == 96);
  auto answer = proof::answer(transcript, *payload, phone_key, computer);
  ASSERT_TRUE(answer) << answer.error().full();

  // The first 32 of the payload's 96 bytes go back to the script as the phone's nonce, since our
  // answer is checked against it.
  const std::string phone_nonce = hex(std::span(*payload).first(32));
  Ran verified = phone({"verify-answer", common[0], common[1], common[2], common[3], hex(phone_key), phone_nonce, hex(*answer)});
  EXPECT_EQ(verified.status, 0) << verified.out;
  auto bent = *answer;
  bent[0] ^= 1;
  Ran refused = phone({"verify-answer", common[0], common[1], common[2], common[3], hex(phone_key), phone_nonce, hex(bent)});
  EXPECT_NE(refused.status, 0) << "a damaged answer must not verify there";
}

// Runs three exchanges over the same parameters: a phone signature accepted here, one refused
// because it was made for another method, and one of ours checked by the script.
TEST(Interop, ApprovalSignaturesBothWays) {
  PendingApprovals pending;
  const std::string device = std::string(64, 'd');
  // As a phone sends them: keys unsorted, spaces, nesting, text outside ASCII.
  const std::string params_text = R"({"spec": {"mode": "full", "cwd": "/home/ö", "flags": [true, null, 3]}, "a": -2})";
  // The script gets the raw text while this side works from the parsed value, so a signature
  // verifies only if both arrive at the same message bytes.
  auto params = json::parse(params_text);
  ASSERT_TRUE(params);

  auto nonce = approval::create_pending(pending, device);
  ASSERT_TRUE(nonce);
  Ran signed_there = phone({"sign-approval", "agents.create", params_text, *nonce});
  ASSERT_EQ(signed_there.status, 0) << signed_there.out;
  const std::string key = field(signed_there.out, "key");
  protocol::ApprovalProof proof{*nonce, field(signed_there.out, "sig")};
  auto checked = approval::verify(pending, device, key, "agents.create", *params, proof);
  EXPECT_TRUE(checked) << checked.error().full();

  // A new nonce for the same device, signed for "agents.set_mode" but presented as
  // "agents.create", so that the mismatch lies in the method name.
  auto other = approval::create_pending(pending, device);
  ASSERT_TRUE(other);
  Ran for_other_method = phone({"sign-approval", "agents.set_mode", params_text, *other});
  ASSERT_EQ(for_other_method.status, 0);
  auto moved = approval::verify(pending, device, field(for_other_method.out, "key"), "agents.create", *params,
                                protocol::ApprovalProof{*other, field(for_other_method.out, "sig")});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "approval does not match this request");

  // Ours, verified there.
  testing::P256TestKey ours;
  // The nonce travels as base64 text, but the message is built from its 32 raw bytes.
  auto nonce_bytes = encoding::base64_decode(*nonce);
  ASSERT_TRUE(nonce_bytes && nonce_bytes->size() == 32);
  std::array<std::uint8_t, 32> n{};
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), n.begin());
  auto sig = ours.sign(approval::approval_message("agents.create", *params, n));
  Ran verified = phone({"verify-approval", ours.public_base64(), "agents.create", params_text, *nonce, encoding::base64_encode(sig)});
  EXPECT_EQ(verified.status, 0) << verified.out;
  // Same key, nonce, parameters and signature as above; the changed method name alone must make it
  // fail.
  Ran wrong = phone({"verify-approval", ours.public_base64(), "agents.respond", params_text, *nonce, encoding::base64_encode(sig)});
  EXPECT_NE(wrong.status, 0);
}

}  // namespace
}  // namespace yw::p2p
