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

// Records of what the host hands the page: answers, listener records and
// event deliveries. A batch of them runs in the page as one script.
nlohmann::json answer_record(uint32_t callback, const nlohmann::json& value);
nlohmann::json listen_record(const std::string& event, uint64_t event_id, const nlohmann::json& target,
                             uint32_t handler);
nlohmann::json deliver_record(const std::string& event, const nlohmann::json& payload,
                              const std::vector<uint64_t>& ids);
// A batch travels as JSON text [document, sequence, records] (bytes that are
// not UTF-8 replaced): in a message reply, or in a script that hands it to
// the page. Replies can reach the page after scripts sent later, so the page
// runs a document's batches by their sequence number, from 0.
std::string batch_text(uint64_t document, uint64_t sequence, const nlohmann::json& records);
std::string batch_script(uint64_t document, uint64_t sequence, const nlohmann::json& records);

}  // namespace host
