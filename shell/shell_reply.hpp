// The bridge's message as its handlers get it, and the reply forms they
// answer with. Every command handler includes this unit (never the bridge
// itself); replies go to the main view's page, also for messages from an
// extra window. GTK main loop only.
#pragma once

#include "common/json_io.hpp"

#include <string>
#include <vector>

// One page message, read once by the dispatcher: `cmd` and `id` are "" when
// missing or not strings; `body` is the whole object (the caller's, alive
// for the handler's run).
struct TShellMessage {
  std::string cmd;
  std::string id;
  const Json& body;
};

TShellMessage ReadShellMessage(const Json& message);

// The message's `id` when it is a string, else "".
std::string MessageId(const Json& message);

// Runs the reply script in the main view; the object stays the caller's.
void SendReply(const Json& reply);
// {id, ok false, error}, in this order.
void ReplyError(const std::string& id, const std::string& text);
// {id, ok true, member: items}.
void ReplyList(const std::string& id, const std::string& member, const std::vector<std::string>& items);

// Where replies go instead of the main view (a test without WebKit); null
// restores the main view.
using TReplySink = void (*)(const Json& reply);
void SetReplySink(TReplySink sink);
