// A fresh directory under $TMPDIR for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <string_view>

namespace tw::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path()/relative
    std::string operator/(std::string_view relative) const;

private:
    std::string path_;
};

// Whole-file helpers for tests; they fail the current test on error.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);

}  // namespace tw::test
