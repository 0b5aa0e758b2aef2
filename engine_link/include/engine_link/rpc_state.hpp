#pragma once

#include <memory>
#include <mutex>

namespace engine_link {

class RpcClient;
struct EngineAhead;
struct HeldOutput;

// The host's one link to the engine: empty until rpc_start succeeds, then the
// running client for the rest of the process.
struct RpcState {
    std::mutex mutex;
    std::shared_ptr<RpcClient> client;
    // An engine started by rpc_start_ahead that no rpc_start has taken over yet.
    std::shared_ptr<EngineAhead> ahead;
    // The output readers of a taken-over engine, until they are released.
    std::shared_ptr<HeldOutput> held;
};

}  // namespace engine_link
