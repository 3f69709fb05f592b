/*
 * Creates one private temporary folder the first time it is asked for, and deletes it with its
 * contents when static objects are destroyed at process exit.
 */
#include "scratch_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

struct owned_folder {
    std::filesystem::path path;

    owned_folder() {
        std::string name = (std::filesystem::temp_directory_path() / "mavo-test-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so name holds the created path
        // afterwards.
        if (mkdtemp(name.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
        }
        path = name;
    }
    owned_folder(const owned_folder&) = delete;
    owned_folder& operator=(const owned_folder&) = delete;
    ~owned_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::filesystem::path& scratch_folder() {
    static const owned_folder folder;
    return folder.path;
}
