#include "host/cmd/halcyra-tunnel-engine/BootstrapSession.h"

namespace engine {

// The bootstrap client needs the managed transport, which this engine does not carry
// yet; until it does, no configuration builds a client.
std::shared_ptr<BootstrapSession> buildBootstrapSession(halcyra::ByteSpan, halcyra::ByteSpan) { return nullptr; }

}  // namespace engine
