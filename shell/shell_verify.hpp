// The start-up check of the web app's shipped files against the build
// manifest DIR/integrity.json: protected files must hash to the manifest's
// digests (exact lower-case text), and so must every other entry of the app
// folder that carries a digest; every listed file of the app folder must be
// there. Entries of the user's scripts folder only count as missing when
// absent (scripts kept on another host). Files the manifest does not list
// count as changed where PHP would run or read them (.php, .phtml, .phar,
// .user.ini, .htaccess) and anywhere in the protected folders js/ and css/.
// A link is judged as the server serves it: one that leads inside the web
// root stands for its target under the link's own name (a linked js/ is
// js/), one that leads out of it, or nowhere, counts as changed.
// On a failed check the window shows a refusal page instead of the app.
//
// Called once by ShellMain, after the view and its handlers exist and before
// the first page is loaded; runs on the GTK main thread.
#pragma once

#include "shell_state.hpp"

#include <string>
#include <vector>

// Empty when the check passed; else the reason. The counts are always set;
// `changed_names` gets each changed file and how it changed.
std::string VerifyShippedFiles(const std::string& dir, int& changed, int& missing,
                               std::vector<std::string>* changed_names = nullptr);

// The file's SHA-256 as 64 lower-case hex digits, hashed in this process;
// empty when it cannot be read.
std::string HashShippedFile(const std::string& path);

// The refusal page with the reason, in the main view.
void ShowRefusalPage(const std::string& error);
std::string RefusalPageHtml(const std::string& error);

// The check of the start-up order, when a verify folder is set outside
// browser mode. False when it failed: the refusal page has then been shown
// until its window closed, and the program ends with exit code 0.
bool RunShippedFileCheck(TShellState& s);
