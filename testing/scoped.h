#pragma once
// What a test holds for its own life and undoes when dropped: a temporary folder, an environment variable.
#include <filesystem>
#include <optional>
#include <string>

namespace pellumo::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when dropped.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for this process (or unsets it, given nothing) and puts the old value back
// when dropped.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace pellumo::testing
