#include "shell_verify.hpp"

#include "verify_root.hpp"

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace {

struct TVerifyCase {
  const char* name;
  std::function<void(const vt::VerifyRoot&, vt::TempDir&)> change;
  std::string error;
  int changed;
  int missing;
};

std::string UpperCase(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

void SetEntry(const vt::VerifyRoot& root, const std::string& name, const Json& value) {
  Json files = root.Files();
  files[name] = value;
  root.WriteManifest(Json{{"files", files}});
}

TEST(ShellVerify, ChecksShippedFilesAgainstTheManifest) {
  const TVerifyCase cases[] = {
      {"all present and matching", [](auto&, auto&) {}, "", 0, 2},
      {"scripts present in the home folder",
       [](auto&, vt::TempDir& home) {
         home.Write("scripts/velmora_restore.sh", "x");
         home.Write("scripts/velmora_backup.sh", "y");
       },
       "", 0, 0},
      {"changed PHP file in a subfolder", [](auto& r, auto&) { vt::WriteAll(r.Path("api/sub/thing.php"), "<?php 2;"); },
       "1 shipped file(s) changed", 1, 2},
      {"changed PHP file listed without a digest",
       [](auto& r, auto&) {
         SetEntry(r, "api/sub/thing.php", "");
         vt::WriteAll(r.Path("api/sub/thing.php"), "<?php 2;");
       },
       "", 0, 2},
      {"changed excluded file", [](auto& r, auto&) { SetEntry(r, "config.php", std::string(64, '0')); }, "", 0, 2},
      {"changed script", [](auto& r, auto&) { vt::WriteAll(r.Path("js/app.js"), "evil();"); },
       "1 shipped file(s) changed", 1, 2},
      {"deleted script", [](auto& r, auto&) { ::unlink(r.Path("js/app.js").c_str()); }, "1 shipped file(s) changed", 1,
       2},
      {"style that cannot be hashed",
       [](auto& r, auto&) {
         ::unlink(r.Path("css/app.css").c_str());
         ::mkfifo(r.Path("css/app.css").c_str(), 0644);
       },
       "1 shipped file(s) changed", 1, 2},
      {"digest as a number", [](auto& r, auto&) { SetEntry(r, "auth.php", 12); }, "1 shipped file(s) changed", 1, 2},
      {"digest as null", [](auto& r, auto&) { SetEntry(r, "index.html", nullptr); }, "1 shipped file(s) changed", 1, 2},
      {"unprotected entry with an object", [](auto& r, auto&) { SetEntry(r, "api/sub/thing.php", Json::object()); }, "",
       0, 2},
      {"upper-case digests",
       [](auto& r, auto&) {
         Json files = r.Files();
         for (auto& [name, digest] : files.items()) digest = UpperCase(digest.template get<std::string>());
         r.WriteManifest(Json{{"files", files}});
       },
       "5 shipped file(s) changed", 5, 2},
      {"deleted PHP file in a subfolder", [](auto& r, auto&) { ::unlink(r.Path("api/sub/thing.php").c_str()); },
       "1 shipped file(s) changed", 1, 2},
      {"deleted excluded file", [](auto& r, auto&) { ::unlink(r.Path("config.php").c_str()); }, "", 0, 2},
      {"added files PHP runs or reads",
       [](auto& r, auto&) {
         r.Add(".user.ini", "auto_prepend_file=/tmp/x.php\n");
         r.Add("added.php", "<?php system($_GET['c']);\n");
         r.Add("api/x.phtml", "<?php 1;\n");
         r.Add("api/sub/LIB.PHAR", "x");
         r.Add("api/.htaccess", "php_value auto_prepend_file /tmp/x.php\n");
         r.Add("api/config.php", "<?php 1;\n");
       },
       "6 shipped file(s) changed", 6, 2},
      {"added files in protected folders",
       [](auto& r, auto&) {
         r.Add("js/added.js", "evil();");
         r.Add("css/sub/deep/added.css", "body{}");
       },
       "2 shipped file(s) changed", 2, 2},
      {"added PHP file as a link and a FIFO in a protected folder",
       [](auto& r, auto&) {
         ::symlink("/etc/hostname", r.Path("linked.php").c_str());
         ::mkfifo(r.Path("js/pipe").c_str(), 0600);
       },
       "2 shipped file(s) changed", 2, 2},
      {"added files PHP neither runs nor reads",
       [](auto& r, auto&) {
         r.Add("notes.txt", "x");
         r.Add("api/readme.md", "x");
         r.Add("img/logo.png", "x");
         r.Add("scripts/velmora_restore.sh", "x");
       },
       "", 0, 2},
      {"unlisted config.php at the top",
       [](auto& r, auto&) {
         Json files = r.Files();
         files.erase("config.php");
         r.WriteManifest(Json{{"files", files}});
       },
       "", 0, 2},
      // Listed scripts/ names stand for the user's scripts folder, never for the web root's own.
      {"PHP file in the web root's own scripts folder",
       [](auto& r, auto&) { r.Add("scripts/velmora_restore.php", "<?php 1;\n"); }, "1 shipped file(s) changed", 1, 2},
      {"bare map", [](auto& r, auto&) { r.WriteManifest(r.Files()); }, "manifest has no file list", 0, 0},
      {"file list not an object",
       [](auto& r, auto&) {
         r.WriteManifest(Json{{"files", Json::array()}});
       },
       "manifest has no file list", 0, 0},
      {"not JSON", [](auto& r, auto&) { vt::WriteAll(r.Path("integrity.json"), "{\"files\":"); }, "manifest unreadable",
       0, 0},
      {"an array", [](auto& r, auto&) { r.WriteManifest(Json::array({1})); }, "manifest unreadable", 0, 0},
  };
  for (const TVerifyCase& c : cases) {
    vt::TempDir dir, home;
    vt::ScopedEnv home_env("HOME", home.path());
    vt::VerifyRoot root(dir);
    root.WriteManifest();
    c.change(root, home);
    int changed = -1, missing = -1;
    EXPECT_EQ(VerifyShippedFiles(root.Root(), changed, missing), c.error) << c.name;
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(missing, c.missing) << c.name;
  }
}

TEST(ShellVerify, NamesEachChangedFile) {
  vt::TempDir dir;
  vt::VerifyRoot root(dir);
  root.WriteManifest();
  vt::WriteAll(root.Path("js/app.js"), "evil();");
  ::unlink(root.Path("api/sub/thing.php").c_str());
  root.Add(".user.ini", "auto_prepend_file=x.php\n");
  root.Add("js/added.js", "evil();");
  int changed = -1, missing = -1;
  std::vector<std::string> names;
  EXPECT_EQ(VerifyShippedFiles(root.Root(), changed, missing, &names), "4 shipped file(s) changed");
  EXPECT_EQ(names, (std::vector<std::string>{"js/app.js (differs from the manifest)", "api/sub/thing.php (missing)",
                                             ".user.ini (not in the manifest)", "js/added.js (not in the manifest)"}));
}

// A tree the check cannot walk whole is not passed.
TEST(ShellVerify, RefusesARootItCannotSearch) {
  vt::TempDir dir;
  vt::VerifyRoot root(dir);
  root.WriteManifest();
  std::string deep = "deep";
  for (int i = 0; i < 40; ++i) deep += "/d";
  root.Add(deep + "/x.php", "<?php 1;\n");
  int changed = -1, missing = -1;
  EXPECT_EQ(VerifyShippedFiles(root.Root(), changed, missing),
            "cannot check the web root: folders nested deeper than 32");
}

TEST(ShellVerify, NamesTheMissingManifest) {
  vt::TempDir dir;
  int changed = -1, missing = -1;
  EXPECT_EQ(VerifyShippedFiles(dir.path(), changed, missing), "no manifest (" + dir.path() + "/integrity.json)");
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(missing, 0);
}

TEST(ShellVerify, RefusalPageEscapesTheReason) {
  const std::string page = RefusalPageHtml("no manifest (/tmp/<b>&\"/integrity.json)");
  EXPECT_NE(page.find("<p>no manifest (/tmp/&lt;b&gt;&amp;&quot;/integrity.json)</p><p>The window refuses"),
            std::string::npos);
  EXPECT_NE(page.find("<h1>AI Velmora did not start</h1>"), std::string::npos);
  EXPECT_NE(page.find("to skip this check.</p></div></body></html>"), std::string::npos);
}

}  // namespace
