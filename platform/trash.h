#pragma once
// The desktop's wastebasket (the freedesktop Trash), from which the user can restore.
#include <filesystem>

#include "base/error.h"

namespace pellumo::platform {

// Moves a file or a whole folder to the Trash; the error is the system's description.
Result<void> move_to_trash(const std::filesystem::path& path);

}  // namespace pellumo::platform
