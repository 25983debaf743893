// Deterministic mutation runs over the signed record reader, which takes a record relay's
// bytes. Under the sanitizers a run must end without a report; every input must give a
// record or an error with a message.
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/test_mutator.hpp"
#include "peer/lookup/record_format.hpp"

namespace yw::peer {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FuzzReaders, SignedRecord) {
  ASSERT_GE(sodium_init(), 0);
  auto key = SecretKey::generate();
  auto packet = [&](EndpointData data) {
    return *encode_record_packet(key.public_key(), record_txt(data), 30);
  };
  EndpointData full;
  full.addrs.insert(*RelayUrl::parse("https://relay.example./"));
  full.addrs.insert(*parse_socket_addr("192.0.2.1:7"));
  full.addrs.insert(*parse_socket_addr("[2001:db8::1]:7"));
  full.user_data = std::string(300, 'u');
  const std::vector<Bytes> packets = {packet(full), packet({}), packet({{*parse_socket_addr("10.0.0.1:1")}, "x"})};
  std::vector<Bytes> bodies;
  for (auto& p : packets) {
    auto signature = key.sign(record_signable(7, p));
    Bytes body(signature.begin(), signature.end());
    for (int i = 0; i < 7; ++i) body.push_back(0);
    body.push_back(7);
    body.insert(body.end(), p.begin(), p.end());
    bodies.push_back(std::move(body));
  }
  yw::testing::Mutator mutator(0x7265'636F'7264'0004);
  std::size_t decoded = 0, verified = 0;
  for (std::size_t i = 0; i < yw::testing::fuzz_iterations(); ++i) {
    // Deep: a damaged packet, signed again, so the reader gets past the signature.
    Bytes damaged = mutator.mutate(packets[i % packets.size()], packets);
    auto record = decode_record_packet(damaged, key.public_key());
    if (record) {
      ++decoded;
      auto info = endpoint_info_from_record(key.public_key(), *record);
      if (!info) {
        ASSERT_FALSE(info.error().message().empty());
      }
    } else {
      ASSERT_FALSE(record.error().message().empty());
    }
    // Shallow: the relay form as it comes, whose signature rarely survives.
    Bytes body = mutator.mutate(bodies[i % bodies.size()], bodies);
    auto read = DareRecordFormat().verify(body, key.public_key());
    if (read) {
      ++verified;
    } else {
      ASSERT_FALSE(read.error().message().empty());
    }
  }
  EXPECT_GT(decoded, 0u) << "the mutations should leave some packets readable";
  EXPECT_LT(verified, yw::testing::fuzz_iterations());
}

}  // namespace
}  // namespace yw::peer
