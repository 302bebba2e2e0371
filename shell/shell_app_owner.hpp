// Who holds the app's port, and the app's signed-in first address. Before
// any view loads a page of the app's origin (the first load, reloads,
// navigations, extra windows), when such a document starts, and before each
// bridge command, the shell checks that every socket that serves at the
// app's host and port, listening or connected, belongs to the shell's own
// user or to root: a server may stop and another user's take its port at any
// time, and a connection that server accepted may be kept and reused by the
// browser long after it stopped listening. A port that another user holds
// gets a refusal page, and the page bridge is taken down for the rest of the
// run, so that server never reaches the keyring, vault or desktop commands.
// When the app's state folder ($VELMORA_HOME, else ~/.local/state/velmora)
// holds the web app's secret, the first load carries a one-time sign-in
// token signed with it, and the window opens signed in.
//
// Called by LoadApp, the navigation policy, the frame watch and the bridge
// on the GTK main thread. Only address literals and "localhost" are checked:
// the owner of a remote port cannot be seen.
#pragma once

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include "common/tcp_owner.hpp"

#include <optional>
#include <string>
#include <vector>

enum class EAppPort {
  kTrusted,  // a listener of the user's (or root's), and no socket of anyone else
  kUnheld,   // nothing of the user's listens, nor anyone else's socket serves
  kForeign,  // another user's socket listens or is connected at the app's end
};

struct TAppPortCheck {
  EAppPort state = EAppPort::kUnheld;
  uid_t uid = 0;  // the other user, for kForeign
};

// The app's end of its connections: "host:port" as shown, and each address a
// connection to it may reach ("localhost" reaches both loopback addresses).
struct TAppPort {
  std::string shown;
  int port = 0;
  std::vector<TTcpEnd> ends;
  bool loopback = false;  // only a loopback app must have a listener here
};

// The verdict on the sockets of the app's port (rows of TcpSocketsOnPort)
// for `user`. A socket counts when it has an owner and serves at one of the
// app's ends: it listens there (or at a wildcard that takes the address) or
// its local end is there, whichever way the connection was made.
TAppPortCheck JudgeAppPort(const std::vector<TTcpSocket>& rows, const std::vector<TTcpEnd>& app, uid_t user);

// The app's end, or nullopt when the URL's host is not an address literal
// or "localhost" (the owner of a remote port cannot be seen).
std::optional<TAppPort> AppPortOf(const std::string& app_url);
// The verdict of the kernel's tables now; a non-loopback app without a
// listener here is not held against it.
TAppPortCheck CheckAppPort(const TAppPort& port);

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
// After a refusal, shows its page in `view` again and says true: a reload of
// that page, which the shell made and no server sends, would show an empty one.
bool ShowRefusalAgain(WebKitWebView* view);
// The app's port as the bridge sees it now; kForeign after the refusal
// (of this check or an earlier one) has been shown in `view`.
EAppPort AppPortForBridge(WebKitWebView* view);

// The check and the sign-in for LoadApp: the URL to load, or nullopt after
// the refusal page has been shown and the bridge taken down.
std::optional<std::string> AppUrlToLoad(const std::string& app_url);
