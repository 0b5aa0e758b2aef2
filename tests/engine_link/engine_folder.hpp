#pragma once

// A throw-away folder laid out as the link expects to find its engine:
// <root>/src for the engine script and <root>/a/b as the working directory,
// from which the engine is ../../src/cli.mjs. While it lives the process works
// in <root>/a/b; when it goes the working directory is restored and the folder
// removed.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace engine_link::testing {

class EngineFolder {
public:
    explicit EngineFolder(const std::string& prefix) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
        root_ = pattern;
        fs::create_directories(root_ / "src");
        fs::create_directories(root_ / "a" / "b");
        saved_cwd_ = fs::current_path();
        fs::current_path(root_ / "a" / "b");
    }
    ~EngineFolder() {
        std::error_code ignored;
        std::filesystem::current_path(saved_cwd_, ignored);
        std::filesystem::remove_all(root_, ignored);
    }
    EngineFolder(const EngineFolder&) = delete;
    EngineFolder& operator=(const EngineFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::filesystem::path saved_cwd_;
};

}  // namespace engine_link::testing
