/*
 * Takes the command and id out of a page message and builds the answers. Success and error replies
 * both pass through SendReply, which picks the sink or the view.
 */
#include "shell_reply.hpp"

#include "shell_state.hpp"

namespace {

TReplySink g_sink = nullptr;

}  // namespace

TShellMessage ReadShellMessage(const Json& message) { return {JsonStr(message, "cmd"), MessageId(message), message}; }

std::string MessageId(const Json& message) { return JsonStr(message, "id"); }

void SendReply(const Json& reply) {
  if (g_sink) return g_sink(reply);
  // The check inside the script drops the reply quietly when the page defines no such function.
  RunInView("if (window.velmoraShellReply) window.velmoraShellReply(" + WriteJson(reply) + ");");
}

void ReplyError(const std::string& id, const std::string& text) {
  SendReply(Json{{"id", id}, {"ok", false}, {"error", text}});
}

void ReplyList(const std::string& id, const std::string& member, const std::vector<std::string>& items) {
  SendReply(Json{{"id", id}, {"ok", true}, {member, items}});
}

void SetReplySink(TReplySink sink) { g_sink = sink; }
