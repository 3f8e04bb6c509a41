#pragma once
// A fresh directory for one test or benchmark, removed with everything in it.
// No test framework here: the benchmarks use it too.

#include <stdlib.h>

#include <filesystem>
#include <string>

class TTempDir {
 public:
  // Made under $TMPDIR (or /tmp) as <prefix>.XXXXXX; Path() is empty when
  // no directory could be made.
  explicit TTempDir(const std::string& prefix = "pjtest") {
    const char* tmp = ::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};
