#pragma once

#include <memory>
#include <mutex>

namespace engine_link {

class RpcClient;

// The host's one link to the engine: empty until rpc_start succeeds, then the
// running client for the rest of the process.
struct RpcState {
    std::mutex mutex;
    std::shared_ptr<RpcClient> client;
};

}  // namespace engine_link
