#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The name of the page-to-host script message channel.
inline constexpr const char* bridge_channel = "quillaroBridge";

// The bridge script with the per-launch key written in.
std::string bridge_script(std::string_view launch_key);

// The link handler of the opener.
std::string_view link_handler_script();

// Script fragments the host runs in the page (each one statement).
std::string answer_fragment(uint32_t callback, const nlohmann::json& value);
std::string listen_fragment(const std::string& event, uint64_t event_id, const nlohmann::json& target,
                            uint32_t handler);
std::string deliver_fragment(const std::string& event, const nlohmann::json& payload,
                             const std::vector<uint64_t>& ids);

}  // namespace host
