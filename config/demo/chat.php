<?php
// Queues one chat message for the agent loop: the meta file first, then the
// prompt file, each renamed into place whole. Answers the request token that
// the page then polls bridge.php with, and withdraws a queued one. Only the
// signed-in owner's page may queue: a prompt runs in the owner's agent.
require __DIR__ . '/lib.php';

vlm_require_page_post();
vlm_require_signed_in();
$body = vlm_body();
$web = vlm_web();

// The page withdraws a prompt whose agent is not running: gone when the loop
// has not taken it yet; otherwise it runs, and the page says so.
if (array_key_exists('withdraw', $body)) {
  $token = $body['withdraw'];
  if (!is_string($token) || !preg_match('/^c[0-9]{14}_[0-9a-f]{10}$/', $token)) {
    vlm_json(400, ['ok' => false, 'error' => 'no such request']);
  }
  $withdrawn = @unlink("$web/queue/" . VLM_AGENT . "_prompt_$token.txt");
  @unlink("$web/queue/{$token}_meta.json");
  vlm_json(200, ['ok' => true, 'withdrawn' => $withdrawn]);
}

$message = $body['message'] ?? '';
if (!is_string($message) || trim($message) === '') vlm_json(400, ['ok' => false, 'error' => 'empty message']);
if (strlen($message) > VLM_MAX_MESSAGE || !preg_match('//u', $message)) {
  vlm_json(400, ['ok' => false, 'error' => 'message too long or not UTF-8']);
}
vlm_prepare();
vlm_sweep_replies();
$token = vlm_new_token();
vlm_put("$web/queue/{$token}_meta.json", json_encode([
  'project' => 'demo',
  'chat' => 'welcome',
  'claude_model' => 'sonnet',
  'projects_root' => "$web/projects",
  'velmora_data' => vlm_user_data(),
], JSON_UNESCAPED_SLASHES) . "\n");
vlm_put("$web/queue/" . VLM_AGENT . "_prompt_{$token}.txt", $message);
vlm_json(200, ['ok' => true, 'token' => $token, 'agent' => VLM_AGENT]);
