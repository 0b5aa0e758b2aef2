#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace engine_link {

// Where the link's events go. The host's bridge implements it; tests use an
// in-memory sink. emit() may be called from any thread and must return at once.
class EventSink {
public:
    virtual ~EventSink() = default;
    // Returns false when the name is refused (the link ignores that).
    virtual bool emit(const std::string& name, const nlohmann::json& payload) = 0;
};

}  // namespace engine_link
