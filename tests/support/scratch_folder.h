// A folder of this test process's own for the files its tests write.
#pragma once

#include <filesystem>

// Made in the system's temporary folder under a fresh name at first use, and removed with all it
// holds when the process ends: two runs side by side on one machine never touch each other's files.
const std::filesystem::path& scratch_folder();
