// Deterministic mutation runs over the readers that take a peer's bytes: the hello, the stream
// proof (its frame read from a stream) and the share invite. Under the sanitizers a run must
// end without a report; every input must give a value or an error with a message.
// YW_FUZZ_ITERATIONS sets the number of inputs per reader (a few thousand by default).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/encoding.hpp"
#include "core/test_mutator.hpp"
#include "p2p/hello.hpp"
#include "p2p/links.hpp"
#include "p2p/proof.hpp"
#include "p2p/test_support.hpp"
#include "peer/tls/identity.hpp"

namespace yw::p2p {
namespace {

using yw::testing::Mutator;
std::size_t iterations() { return yw::testing::fuzz_iterations(); }

TEST(FuzzReaders, Hello) {
  // The seeds cover both hello forms, an escape inside a name, the largest 32-bit protocol number,
  // an unknown nested key and surrounding blanks. The last one is refused even before mutation,
  // because its protocol is a string.
  const std::vector<Bytes> seeds = {
      testing::bytes(R"({"type":"connect","protocol":1,"device_name":"P","proof":true})"),
      testing::bytes(R"({"type":"pair","protocol":1,"device_name":"Telefon \u00e7","platform":"ios","code":"ABCD-EFGH","confirm":true,"proof":false})"),
      testing::bytes(R"({"type":"pair","protocol":4294967295,"device_name":"","platform":"android","code":"","x":[1,2,{"y":null}]})"),
      testing::bytes(R"(  {"device_name":"P","protocol":"1","type":"connect","code":7,"platform":false} )"),
  };
  // The seed is a constant, so a failing input comes up again at the same index on the next run.
  Mutator mutator(0x6865'6C6C'6F00'0001);
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < iterations(); ++i) {
    Bytes input = mutator.mutate(seeds[i % seeds.size()], seeds);
    auto hello = read_hello(input);
    if (hello) ++accepted;
    else ASSERT_FALSE(hello.error().message().empty());
  }
  // Guards against a run that proves nothing: if every input failed early, the code behind a
  // successful parse would go untested.
  EXPECT_GT(accepted, 0u) << "the mutations should leave some hellos valid";
}

TEST(FuzzReaders, StreamProof) {
  auto phone = peer::SecretKey::generate();
  auto computer = peer::SecretKey::generate();
  proof::ProofTranscript transcript{testing::bytes(R"({"type":"connect","protocol":1,"device_name":"P","proof":true})"),
                                    testing::bytes(R"({"type":"accepted","protocol":1})"), {}};
  proof::Nonce phone_nonce{};
  phone_nonce.fill(3);
  auto message = proof::proof_message(transcript, proof::Role::kPhone, phone.public_key().bytes(),
                                      computer.public_key().bytes(), phone_nonce);
  // The one seed with a real signature: the nonce, then the phone's signature over the message
  // built from that nonce and this transcript. Its mutations therefore start from a well-formed
  // proof. The other seeds are an all-zero payload, an empty frame and a frame declaring 96 bytes
  // but holding 50.
  Bytes payload(phone_nonce.begin(), phone_nonce.end());
  auto sig = phone.sign(message);
  payload.insert(payload.end(), sig.begin(), sig.end());
  const std::vector<Bytes> seeds = {testing::framed(payload), testing::framed(Bytes(96, 0)), testing::framed({}),
                                    testing::framed(Bytes(50, 0xFF), 96)};
  Mutator mutator(0x7072'6F6F'6600'0002);
  std::vector<Bytes> inputs;
  for (std::size_t i = 0; i < iterations(); ++i) inputs.push_back(mutator.mutate(seeds[i % seeds.size()], seeds));

  // The closure captures by reference and is a named local, so it and everything it refers to
  // outlive the coroutine that `run` drives below.
  auto run_all = [&]() -> Task<std::size_t> {
    std::size_t verified = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // The piece size goes from 1 to 97 and starts again: input 0 is read a byte at a time, input
      // 96 in pieces of 97, input 97 by single bytes again.
      testing::MemorySource source(inputs[i], 1 + i % 97);
      auto answered = co_await proof::verify_and_answer(transcript, source, phone.public_key().bytes(), computer);
      if (answered) ++verified;
      else if (answered.error().message().empty()) co_return static_cast<std::size_t>(-1);
    }
    co_return verified;
  };
  const std::size_t verified = testing::run(run_all());
  EXPECT_NE(verified, static_cast<std::size_t>(-1)) << "an error without a message";
  // At least one input must be refused; a verifier that accepted everything would fail here.
  EXPECT_LT(verified, inputs.size());
}

TEST(FuzzReaders, ShareInvite) {
  auto key = peer::SecretKey::generate();
  peer::EndpointAddress address{key.public_key(), {}};
  address.addrs.emplace_back(*peer::RelayUrl::parse("https://relay.test/"));
  address.addrs.emplace_back(netmon::SocketAddr{netmon::IpAddr::v4(192, 168, 1, 2), 7000});
  address.addrs.emplace_back(netmon::SocketAddr{netmon::IpAddr::v4(10, 0, 0, 1), 7001});
  // The second invite has an empty name and no addresses. The third is a well-formed link of the
  // pairing kind, which gives the invite reader the wrong kind to work on.
  const std::vector<Bytes> payloads = {
      link_payload(LinkKind::kShareInvite, "ABCDEFGH", "Desk \xC3\xA7", address),
      link_payload(LinkKind::kShareInvite, "QRSTUVWX", "", peer::EndpointAddress{key.public_key(), {}}),
      link_payload(LinkKind::kPairing, "ABCDEFGH", "Desk", address),
  };
  std::vector<Bytes> texts;
  // The blank in front and the newline behind put whitespace around the link, as pasted text might
  // have.
  for (const auto& p : payloads) texts.push_back(testing::bytes(" yarrowells://share/" + encoding::base32_encode(p) + "\n"));
  Mutator mutator(0x696E'7669'7465'0003);
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < iterations(); ++i) {
    std::string text;
    // Even inputs damage the payload, odd ones the finished text. Three seeds against a step of
    // two still reach every seed in both branches: even indexes 0, 2 and 4 pick seeds 0, 2 and 1.
    if (i % 2 == 0) {
      // Deep: a damaged payload, encoded correctly, so the reader gets past the base32.
      Bytes p = mutator.mutate(payloads[i % payloads.size()], payloads);
      text = "yarrowells://share/" + encoding::base32_encode(p);
    } else {
      Bytes t = mutator.mutate(texts[i % texts.size()], texts);
      text.assign(t.begin(), t.end());
    }
    auto parsed = parse_share_invite(text);
    if (parsed) {
      ++accepted;
      // These bounds must hold for whatever a mutation gets accepted, not just for the seeds,
      // whose longest address list has two IP entries.
      EXPECT_LE(parsed->address.ip_addrs().size(), 2u);
      EXPECT_LE(parsed->name.size(), 40u);
    } else {
      ASSERT_FALSE(parsed.error().message().empty());
    }
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace yw::p2p
