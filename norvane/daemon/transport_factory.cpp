/*
 * Maps each proto name to one creator and builds transports through it: registering again under
 * the same name replaces the earlier creator, and a failed build throws std::runtime_error naming
 * the proto in UTF-8, instead of returning null.
 */
#include "norvane/daemon/transport_factory.h"

#include <stdexcept>

#include "common/utils/text_conv.h"

void TransportFactory::Register(const std::wstring& proto, Creator creator) {
  creators_[proto] = std::move(creator);
}

bool TransportFactory::Has(const std::wstring& proto) const { return creators_.count(proto) != 0; }

std::unique_ptr<TransportBase> TransportFactory::Create(const std::wstring& proto,
                                                        const TransportParams& params) const {
  auto it = creators_.find(proto);
  // A key registered with an empty std::function still counts for Has, yet it is refused here like
  // a missing key.
  if (it == creators_.end() || !it->second)
    throw std::runtime_error("No transport is available for proto " + WideToUtf8(proto));
  std::unique_ptr<TransportBase> transport = it->second(params);
  if (!transport)
    throw std::runtime_error("The transport for proto " + WideToUtf8(proto) + " was not created");
  return transport;
}
