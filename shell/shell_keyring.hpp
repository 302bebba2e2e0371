// The page's desktop-keyring commands kr_set, kr_get and kr_del through
// libsecret, which is opened by file name on the first of them (its headers
// lend types only). Called through the bridge's command table on the GTK main loop.
//
// Each keyring call runs on a helper thread and the window waits for it at
// most a fixed time; past it the call is cancelled and answered as failed,
// and the helper finishes on its own. Failures are answered with ok false;
// stored values never reach the log.
#pragma once

#include "shell_reply.hpp"

#include "common/json_io.hpp"

#include <glib.h>

#include <string>

// First call binds libsecret and GLib's hash tables; later calls return the
// first result.
bool BindLibsecret();

// A new table "key" -> key (string hash and equality) that does not own its
// texts: `key` must outlive it. Released with g_hash_table_unref. Needs a
// successful BindLibsecret.
GHashTable* KeyAttributes(const std::string& key);

void HandleKeyringCommand(const TShellMessage& message);
