/*
 * Carries out one keyring command from the page. HandleKeyringCommand checks the request and packs
 * it into a shared TKeyringJob; RunBounded hands that to RunJob on a detached thread and blocks on
 * a condition variable until the result is in or the limit has passed; Answer turns the result
 * into a reply. Bind fills g_secret before the first job exists and nothing writes it later, so
 * helper threads read it without a lock. A job that missed its limit may still be in use by its
 * helper, so its fields are not read for the reply.
 */
#include "shell_keyring.hpp"

#include "common/resolve_symbol.hpp"

#include "shell_log.hpp"
#include "shell_reply.hpp"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// libsecret matches on the schema name as well, so entries stored under another name would no
// longer be found.
const char* const kSchemaName = "ai.velmora.Shell";
const size_t kMaxKeyBytes = 64;
// Both limits can pass in a row, so one command may block the window for 10000 + 2000 ms, 12
// seconds.
const std::chrono::milliseconds kCallLimit{10000};
const std::chrono::milliseconds kCancelGrace{2000};

struct TSecretApi {
  decltype(&::g_hash_table_new) g_hash_table_new = nullptr;
  decltype(&::g_hash_table_insert) g_hash_table_insert = nullptr;
  decltype(&::g_hash_table_unref) g_hash_table_unref = nullptr;
  decltype(&::g_str_hash) g_str_hash = nullptr;
  decltype(&::g_str_equal) g_str_equal = nullptr;
  decltype(&::g_error_free) g_error_free = nullptr;
  decltype(&::secret_password_storev_sync) storev = nullptr;
  decltype(&::secret_password_lookupv_sync) lookupv = nullptr;
  decltype(&::secret_password_clearv_sync) clearv = nullptr;
  decltype(&::secret_password_free) password_free = nullptr;
  // For the time limit; the calls still run without them.
  decltype(&::g_cancellable_new) g_cancellable_new = nullptr;
  decltype(&::g_cancellable_cancel) g_cancellable_cancel = nullptr;
  decltype(&::g_object_unref) g_object_unref = nullptr;
  // Part of the global, so that the address given to libsecret stays valid for a helper that
  // outlasts its caller.
  SecretSchema schema{};
};

TSecretApi g_secret;

bool Bind() {
  void* secret = ::dlopen("libsecret-1.so.0", RTLD_LAZY);
  void* glib = ::dlopen("libglib-2.0.so.0", RTLD_LAZY);
  if (!secret || !glib) return false;
  TSecretApi& a = g_secret;
  BindSymbol(glib, "g_hash_table_new", a.g_hash_table_new);
  BindSymbol(glib, "g_hash_table_insert", a.g_hash_table_insert);
  BindSymbol(glib, "g_hash_table_unref", a.g_hash_table_unref);
  BindSymbol(glib, "g_str_hash", a.g_str_hash);
  BindSymbol(glib, "g_str_equal", a.g_str_equal);
  BindSymbol(glib, "g_error_free", a.g_error_free);
  BindSymbol(secret, "secret_password_storev_sync", a.storev);
  BindSymbol(secret, "secret_password_lookupv_sync", a.lookupv);
  BindSymbol(secret, "secret_password_clearv_sync", a.clearv);
  BindSymbol(secret, "secret_password_free", a.password_free);
  void* gio = ::dlopen("libgio-2.0.so.0", RTLD_LAZY);
  void* gobject = ::dlopen("libgobject-2.0.so.0", RTLD_LAZY);
  BindSymbol(gio, "g_cancellable_new", a.g_cancellable_new);
  BindSymbol(gio, "g_cancellable_cancel", a.g_cancellable_cancel);
  BindSymbol(gobject, "g_object_unref", a.g_object_unref);
  // g_hash_table_unref and g_error_free are not demanded here because RunJob tests them before
  // calling.
  if (!a.g_hash_table_new || !a.g_hash_table_insert || !a.g_str_hash || !a.storev || !a.lookupv || !a.clearv ||
      !a.password_free)
    return false;
  a.schema.name = kSchemaName;
  a.schema.flags = SECRET_SCHEMA_NONE;
  // The zeroed entries after this one end the attribute list. The name has to equal the one
  // KeyAttributes inserts.
  a.schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return true;
}

// One keyring call, shared by the window and the helper thread that runs it.
struct TKeyringJob {
  std::string cmd, key, value, label;
  GCancellable* cancel = nullptr;
  // Guards done, ok, found and secret. The texts and cancel are set before the helper starts and
  // stay unchanged, so they need no lock.
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  bool ok = false;
  bool found = false;
  std::string secret;

  // Runs on whichever thread drops the last reference, so the cancellable outlives both the call
  // using it and the cancelling.
  ~TKeyringJob() {
    if (cancel && g_secret.g_object_unref) g_secret.g_object_unref(cancel);
  }
};

void RunJob(const std::shared_ptr<TKeyringJob>& job) {
  const TSecretApi& a = g_secret;
  GHashTable* attributes = KeyAttributes(job->key);
  GError* error = nullptr;
  bool ok = false, found = false;
  std::string secret;
  if (job->cmd == "kr_set") {
    ok = a.storev(&a.schema, attributes, SECRET_COLLECTION_DEFAULT, job->label.c_str(), job->value.c_str(), job->cancel,
                  &error) &&
         !error;
  } else if (job->cmd == "kr_get") {
    gchar* password = a.lookupv(&a.schema, attributes, job->cancel, &error);
    // No error and a null password means there is no such entry: ok is true and found stays false,
    // which lets the page tell absence from failure.
    ok = !error;
    if (password) {
      found = true;
      secret = password;
      a.password_free(password);
    }
  } else {
    a.clearv(&a.schema, attributes, job->cancel, &error);
    ok = !error;
  }
  if (error && a.g_error_free) a.g_error_free(error);
  if (a.g_hash_table_unref) a.g_hash_table_unref(attributes);
  // Taken only after the keyring call has ended. Held during the call, it would keep RunBounded
  // from waking at its limit.
  std::lock_guard<std::mutex> hold(job->lock);
  job->ok = ok;
  job->found = found && ok;
  job->secret = std::move(secret);
  job->done = true;
  job->changed.notify_all();
}

// Runs the job on a helper thread; false when it did not run or did not end
// within the limit (it is then cancelled and given a short grace to finish).
bool RunBounded(const std::shared_ptr<TKeyringJob>& job) {
  // Without GIO's entry point the job keeps a null cancellable, and a late call simply runs on.
  if (g_secret.g_cancellable_new) job->cancel = g_secret.g_cancellable_new();
  try {
    // The lambda copies the shared pointer, which keeps the job and its key alive after the caller
    // has given up.
    std::thread([job] { RunJob(job); }).detach();
  } catch (const std::system_error& e) {
    ShellLog(std::string("keyring: no helper thread: ") + e.what());
    return false;
  }
  std::unique_lock<std::mutex> hold(job->lock);
  // The predicate also catches a helper that finished before this wait began. After true the
  // helper changes no more fields, so the caller may read the job unlocked.
  if (job->changed.wait_for(hold, kCallLimit, [&] { return job->done; })) return true;
  ShellLog("keyring: " + job->cmd + " did not end in time");
  if (job->cancel && g_secret.g_cancellable_cancel) g_secret.g_cancellable_cancel(job->cancel);
  // A job that ends within the grace is still reported as failed.
  job->changed.wait_for(hold, kCancelGrace, [&] { return job->done; });
  return false;
}

Json Reply(const std::string& id, bool ok) { return Json{{"id", id}, {"ok", ok}, {"available", true}}; }

void SendFailure(const std::string& id, const char* error) {
  Json reply = Reply(id, false);
  reply["error"] = error;
  SendReply(reply);
}

void Answer(const std::string& id, const TKeyringJob& job) {
  if (job.cmd == "kr_set") {
    if (!job.ok) return SendFailure(id, "keyring store failed");
    return SendReply(Reply(id, true));
  }
  if (job.cmd == "kr_get") {
    if (!job.ok) return SendFailure(id, "keyring lookup failed");
    Json reply = Reply(id, true);
    reply["found"] = job.found;
    reply["value"] = job.secret;
    return SendReply(reply);
  }
  if (!job.ok) return SendFailure(id, "keyring delete failed");
  SendReply(Reply(id, true));
}

}  // namespace

bool BindLibsecret() {
  static const bool available = Bind();
  return available;
}

GHashTable* KeyAttributes(const std::string& key) {
  GHashTable* table = g_secret.g_hash_table_new(g_secret.g_str_hash, g_secret.g_str_equal);
  g_secret.g_hash_table_insert(table, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  return table;
}

void HandleKeyringCommand(const TShellMessage& message) {
  const std::string& id = message.id;
  const std::string& cmd = message.cmd;
  const std::string key = JsonStr(message.body, "key");
  ShellLog("keyring: " + LogSafe(cmd, 100) + " " + LogSafe(key, 100));
  // Comes before the key check, so without libsecret even a request with no key gets available
  // false.
  if (!BindLibsecret()) {
    ShellLog("keyring: libsecret unavailable");
    return SendReply(Json{{"id", id}, {"ok", true}, {"available", false}});
  }
  // The limit counts bytes, not characters: 64 pass, 65 are refused.
  if (key.empty() || key.size() > kMaxKeyBytes) return ReplyError(id, "key required");
  // RunJob treats whatever is neither kr_set nor kr_get as a delete, so unknown commands must stop
  // here.
  if (cmd != "kr_set" && cmd != "kr_get" && cmd != "kr_del") return ReplyError(id, "unknown command " + cmd);
  auto job = std::make_shared<TKeyringJob>();
  job->cmd = cmd;
  job->key = key;
  job->value = JsonStr(message.body, "value");
  job->label = "AI Velmora \xe2\x80\x94 " + key;
  if (!RunBounded(job)) {
    // A fresh job has ok false, and cmd picks the error text: kr_get gives "keyring lookup
    // failed".
    TKeyringJob failed;
    failed.cmd = cmd;
    return Answer(id, failed);
  }
  Answer(id, *job);
}
