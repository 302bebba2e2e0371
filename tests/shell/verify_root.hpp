// A small shipped web app for the start-up check: protected files (pages,
// scripts, styles), an unprotected PHP file in a subfolder, an excluded
// settings file, and two entries of the user's scripts folder that this host
// lacks. The manifest is made by sha256sum over the files as written.
#pragma once

#include "support/test_support.hpp"

#include "common/json_io.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vt {

class VerifyRoot {
 public:
  explicit VerifyRoot(const TempDir& dir, const std::string& rel = "app") : root_(dir.File(rel)) {
    for (const auto& [name, content] : kFiles) dir.Write(rel + "/" + name, content);
  }
  const std::string& Root() const { return root_; }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // Digests of every file as sha256sum prints them, plus the scripts entries.
  Json Files() const {
    std::vector<std::string> argv{"/usr/bin/sha256sum"};
    for (const auto& [name, content] : kFiles) argv.push_back(name);
    RunOptions opts;
    opts.cwd = root_;
    const RunResult r = Run(argv, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Json files = Json::object();
    for (const std::string& line : Lines(r.out)) files[line.substr(66)] = line.substr(0, 64);
    files["scripts/velmora_restore.sh"] = std::string(64, 'a');
    files["scripts/velmora_backup.sh"] = std::string(64, 'b');
    return files;
  }
  void WriteManifest(const Json& doc) const { WriteAll(Path("integrity.json"), WriteJson(doc)); }
  // A file the manifest does not list, its folders made as needed.
  void Add(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
    WriteAll(Path(name), content);
  }
  void WriteManifest() const { WriteManifest(Json{{"files", Files()}}); }

 private:
  struct TFile {
    const char* name;
    const char* content;
  };
  static constexpr TFile kFiles[] = {
      {"index.html", "<html><body>app</body></html>\n"},
      {"auth.php", "<?php // auth\n"},
      {"js/app.js", "console.log('app');\n"},
      {"css/app.css", "body{color:#000}\n"},
      {"api/sub/thing.php", "<?php echo 1;\n"},
      {"config.php", "<?php $local = 1;\n"},
  };
  std::string root_;
};

}  // namespace vt
