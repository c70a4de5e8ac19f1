/*
 * Checks TransportBase defaults through a transport whose overrides do nothing.
 */
#include "common/core/transport_base.h"

#include <gtest/gtest.h>

namespace {

class MinimalTransport : public TransportBase, boost::noncopyable {
 public:
  using TransportBase::TransportBase;
  std::wstring GetName() const override { return L"minimal"; }
  void Configure(const Config&, const std::wstring&) override {}
  void Start(EventQueue*) override {}
  void Stop() override {}
};

TEST(TransportBaseTest, DefaultsAndConnectionInfo) {
  auto stats = std::make_shared<EventStats>(60000, 5000);
  MinimalTransport transport(stats);
  EXPECT_EQ(L"", transport.GetConnectionInfo());
  EXPECT_EQ("", transport.GetHostname());
  transport.SetConnectionInfo(L"minimal://host:1");
  EXPECT_EQ(L"minimal://host:1", transport.GetConnectionInfo());
  // The transport keeps exactly one reference to stats, beside the test's own.
  EXPECT_EQ(2, stats.use_count());
}

}  // namespace
