// Who holds the app's port, and the app's signed-in first address. Before
// any view loads a page of the app's origin (the first load, reloads,
// navigations, extra windows), and again when such a document starts, the
// shell checks that every socket listening on the app's host and port
// belongs to the shell's own user or to root (the uid column of
// /proc/net/tcp and /proc/net/tcp6): a server may stop and another user's
// take its port at any time. A port that another user holds gets a refusal
// page, and the page bridge is taken down for the rest of the run, so that
// server never reaches the keyring, vault or desktop commands. When
// the app's state folder ($VELMORA_HOME, else ~/.local/state/velmora) holds
// the web app's secret, the first load carries a one-time sign-in token
// signed with it, and the window opens signed in.
//
// Called by LoadApp, the navigation policy and the frame watch on the GTK
// main thread. Only loopback hosts (literals
// and "localhost") are checked: the owner of a remote port cannot be seen.
#pragma once

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The address as /proc/net/tcp (IPv4) or tcp6 (IPv6) writes it: the bytes
// in 32-bit words of host byte order, upper-case hex; "" when not an address.
std::string ProcNetAddress(const std::string& ip);

// The uids of the sockets in the table text (the format of /proc/net/tcp)
// that listen on the port at one of the given local addresses.
std::vector<uid_t> ListeningUids(std::string_view table, const std::vector<std::string>& addresses, int port);

// Why the app at this URL must not be loaded (the port is held by another
// user), or nullopt when it may be: its listeners are this user's or root's,
// nothing listens yet, or the host is not a loopback address.
std::optional<std::string> ForeignAppOwner(const std::string& app_url);

// The app URL with a one-time sign-in token, or the URL unchanged when there
// is no secret to sign one with.
std::string SignedInAppUrl(const std::string& app_url);

// Why a page at `url` must not be shown: it has the app's origin and the
// port is another user's now, or was at an earlier refusal of this run;
// nullopt when it may.
std::optional<std::string> AppPageRefusal(const std::string& url);
// Logs the refusal, takes the bridge down for good and shows the refusal
// page in `view`.
void RefuseAppPage(WebKitWebView* view, const std::string& why);
// A refusal was shown: no view may send to the bridge any more.
bool AppRefused();

// The check and the sign-in for LoadApp: the URL to load, or nullopt after
// the refusal page has been shown and the bridge taken down.
std::optional<std::string> AppUrlToLoad(const std::string& app_url);
