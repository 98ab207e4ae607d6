/*
 * Gives a test a uniquely named directory that is deleted with its contents when the object goes,
 * and whole-file read and write helpers. Failures are recorded with ADD_FAILURE, which marks the
 * test as failed but lets it run on.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/fs.h"

namespace tw::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // Clean, so that the paths tests expect match the ones the code under test cleans.
    std::string tmpl = fs::joinPath({base && *base ? base : "/tmp", "tw-test-XXXXXX"});
    // mkdtemp replaces the X's in place, so afterwards tmpl holds the real name.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view relative) const {
    return path_ + "/" + std::string(relative);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace tw::test
