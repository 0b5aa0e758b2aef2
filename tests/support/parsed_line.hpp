#pragma once

// The reference the engine link's line scanner is held to, in the unit test
// and the fuzz target alike: each line classified from the tree that
// nlohmann::json::parse builds of it, and a description of a classification
// that names the type of every number, so that the two must agree to the
// letter.

#include "json_nesting_within.hpp"
#include "line_protocol.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace engine_link::testing {

// The classification as a parsed nlohmann::json tree gives it.
inline ClassifiedLine classify_parsed(std::string_view line) {
    using nlohmann::json;
    if (!quillaro::testing::json_nesting_within(line)) return DroppedLine{};
    // The library's reader takes a NUL byte for the end of its input; no JSON
    // text holds one (inside a string it must be escaped), so the line is refused.
    if (line.find('\0') != std::string_view::npos) return DroppedLine{};
    json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return DroppedLine{};
    if (auto event = value.find("event"); event != value.end() && event->is_string()) {
        auto payload = value.find("payload");
        return EventLine{event->get<std::string>(), payload != value.end() ? *payload : json(nullptr)};
    }
    // A reply's "id" is a non-negative integer.
    auto id = value.find("id");
    if (id == value.end() || !id->is_number_integer()) return DroppedLine{};
    if (!id->is_number_unsigned() && id->get<std::int64_t>() < 0) return DroppedLine{};
    const auto number = id->get<std::uint64_t>();
    if (auto error = value.find("error"); error != value.end() && error->is_string()) {
        return ReplyLine{number, error->get<std::string>(), nullptr};
    }
    auto result = value.find("result");
    return ReplyLine{number, std::nullopt, result != value.end() ? *result : json(nullptr)};
}

// A value's text with the type of every number in it (unsigned, signed, double).
inline std::string typed(const nlohmann::json& value) {
    std::string text = value.dump();
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& v) {
        if (v.is_structured()) {
            for (const auto& element : v) walk(element);
        } else if (v.is_number()) {
            text += v.is_number_unsigned() ? " u" : v.is_number_integer() ? " i" : " d";
        }
    };
    walk(value);
    return text;
}

inline std::string describe(const ClassifiedLine& line) {
    if (const auto* event = std::get_if<EventLine>(&line)) return "event " + event->name + " " + typed(event->payload);
    if (const auto* reply = std::get_if<ReplyLine>(&line)) {
        return "reply " + std::to_string(reply->id) + " " +
               (reply->error ? "error " + *reply->error : "result " + typed(reply->result));
    }
    return "dropped";
}

}  // namespace engine_link::testing
