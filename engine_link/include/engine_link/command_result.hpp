#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace engine_link {

// The outcome of a host command: a JSON value, or one human-readable text.
class CommandResult {
public:
    // A failure without text. asio's co_spawn needs a default-constructible result
    // type; it pairs this with the exception that ended the coroutine.
    CommandResult() : CommandResult(false, nullptr, {}) {}
    static CommandResult success(nlohmann::json value = nullptr) { return CommandResult(true, std::move(value), {}); }
    static CommandResult failure(std::string text) { return CommandResult(false, nullptr, std::move(text)); }

    bool ok() const { return ok_; }
    const nlohmann::json& value() const { return value_; }
    const std::string& error() const { return error_; }

private:
    CommandResult(bool ok, nlohmann::json value, std::string error)
        : ok_(ok), value_(std::move(value)), error_(std::move(error)) {}

    bool ok_;
    nlohmann::json value_;
    std::string error_;
};

}  // namespace engine_link
