// Bringing the app up: the splash page and its ready marker, the boot page
// that runs the --start command and waits for the web server, the give-up
// pages with "Try again", and the server probe. Started by ShellMain (and by
// the page's boot_retry); the timers run on the GTK main loop.
#pragma once

#include <string>

// The generated boot page around `message_html` (which may hold <code>).
std::string BootPageHtml(const std::string& message_html, bool retry);
void ShowBootPage(const std::string& message_html, bool retry);
// Sets the text of the boot page's status line.
void UpdateBootStatus(const std::string& message);

// True when the server at the URL answers with a 2xx status within about
// three seconds (curl from the search path; no curl counts as no answer).
bool ProbeServer(const std::string& url);

// Whether the splash page and the ready file may be used: the page reaches
// the bridge, and the file says when the app loads, so each must be the
// user's own regular file that no one else can write or swap
// (shell_path_trust); else the log says which and why. Both paths are then
// resolved to the ones checked.
bool SplashIsFit();
// The splash file, then the app once the ready marker exists (a ready file
// that is not fit, as above, is named in the log and the app loads).
void StartSplash();
// The boot page and its 1000 ms timer; the start command runs on the first
// tick that finds no server.
void StartBoot();
// The page's "Try again": a new boot, but only once the last one (or the
// splash) has given up and the app has not been started.
void RetryBoot();
