#include "engine_link/commands.hpp"

namespace engine_link {

asio::awaitable<CommandResult> rpc_start(RpcState&, std::shared_ptr<EventSink>) {
    co_return CommandResult::success();
}

asio::awaitable<CommandResult> rpc_call(RpcState&, std::string, nlohmann::json) {
    co_return CommandResult::failure("RPC nicht gestartet (rpc_start zuerst aufrufen)");
}

}  // namespace engine_link
