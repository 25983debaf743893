// Every run of these tests lives in a network namespace of its own (given root), where only
// its own services, phones and fakes have addresses. In the machine's namespace the links of
// other tests come and go: a service there puts the lowest of their private addresses in its
// pairing link, and a phone dialling one that has just gone never reaches it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "core/test_network.hpp"

namespace {

class OwnNetworkForTheRun final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Without root there is no namespace to make; the tests that need one say so themselves.
    // The default route leads nowhere, as the machine's own does: what is sent to the outside
    // goes unanswered rather than failing at once.
    if (::geteuid() == 0) network_ = std::make_unique<yw::testing::OwnNetwork>("ip link set lo up && ip route add default dev lo");
  }
  void TearDown() override { network_.reset(); }

 private:
  std::unique_ptr<yw::testing::OwnNetwork> network_;
};

[[maybe_unused]] ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetworkForTheRun);

}  // namespace
