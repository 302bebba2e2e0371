<?php
// The demo chat page: one chat with the shipped stand-in agent. The page
// queues a message through chat.php and polls bridge.php for the reply.
require __DIR__ . '/lib.php';
vlm_session();
vlm_prepare();
header('Content-Type: text/html; charset=utf-8');
header('Cache-Control: no-store');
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
<main id="log" aria-live="polite"></main>
<form id="send">
  <input id="message" name="message" autocomplete="off" placeholder="Say something to the example agent" required>
  <button type="submit">Send</button>
</form>
<p id="s" class="status"></p>
<script src="app.js"></script>
</body>
</html>
