<?php
// The demo chat page: one chat with the shipped stand-in agent. A one-time
// sign-in link (?token=..., printed by scripts/velmora.sh) opens the
// session and leads back to the bare address; the page then shows the chat
// so far, queues a message through chat.php and polls bridge.php for the
// reply. Without a session the page only says how to sign in, and changes
// nothing but the removal of reply files past their bound.
require __DIR__ . '/lib.php';
vlm_secret();
vlm_prepare();
vlm_sweep_replies();
header('Cache-Control: no-store');
header('Referrer-Policy: no-referrer');

if (isset($_GET['token'])) {
  if (vlm_take_link($_GET['token'])) {
    vlm_sign_in();
    // The bare address of the app, from the script's own path (never from the request).
    header('Location: ' . rtrim(dirname($_SERVER['SCRIPT_NAME'] ?? '/'), '/') . '/', true, 303);
    exit;
  }
}
// A used link opened again in a browser that is signed in leads on.
$signed_in = vlm_resume_session();
if ($signed_in) session_write_close();
$used_link = isset($_GET['token']);
if ($used_link && !$signed_in) http_response_code(403);
header('Content-Type: text/html; charset=utf-8');

function h(string $text): string { return htmlspecialchars($text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8'); }
?><!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Velmora demo chat</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="style.css">
</head>
<body>
<header><h1>Velmora demo chat</h1><span id="shell"></span></header>
<?php if ($signed_in && $used_link): ?>
<main id="signed-in">
  <p>This browser is signed in already: the sign-in link is not needed.</p>
  <p><a id="open-app" href="<?= h(rtrim(dirname($_SERVER['SCRIPT_NAME'] ?? '/'), '/') . '/') ?>">Open the chat</a></p>
</main>
<?php elseif ($signed_in): ?>
<main id="log" aria-live="polite"><?php foreach (vlm_chat_history() as [$role, $text]): ?>
<div class="turn <?= $role ?>"><?= h($text) ?></div><?php endforeach; ?>
</main>
<form id="send">
  <input id="message" name="message" autocomplete="off" placeholder="Say something to the example agent" required>
  <button id="send-button" type="submit">Send</button>
</form>
<p id="s" class="status" role="status"></p>
<?php else: ?>
<main id="signin">
<?php if ($used_link): ?>
  <p class="error">This sign-in link cannot be used: it was used already, it has expired, or it belongs to another install.</p>
<?php endif; ?>
  <p>Not signed in. Open the one-time sign-in link that <code>scripts/velmora.sh up</code> prints
  (<code>http://…/?token=…</code>); every run of it prints a new one. The desktop shell signs in by itself.</p>
</main>
<?php endif; ?>
<script src="app.js"></script>
</body>
</html>
