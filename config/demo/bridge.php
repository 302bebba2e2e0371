<?php
// The reply poll for whatever the web server does not answer itself: the
// bytes of the reply file after the page's offset, and whether the done
// file is there; both files go once a finished reply has been delivered.
require __DIR__ . '/lib.php';

vlm_require_page_post();
vlm_require_signed_in();
$req = vlm_body();
if (($req['mode'] ?? '') !== 'poll') vlm_json(400, ['error' => true, 'message' => 'Unknown mode']);
$token = vlm_clean_token($req['token'] ?? '');
if ($token === '' || $token === '0') vlm_json(200, ['error' => true, 'message' => 'Missing token']);
$offset = $req['offset'] ?? 0;
$offset = is_int($offset) || (is_string($offset) && preg_match('/^[0-9]+$/', $offset)) ? max(0, (int)$offset) : 0;

$out = vlm_web() . "/responses/$token.out";
$done_file = vlm_web() . "/responses/$token.done";
$done = is_file($done_file);
clearstatcache();
$size = is_file($out) ? filesize($out) : 0;
$chunk = '';
if ($size > $offset) {
  $chunk = (string)file_get_contents($out, false, null, $offset, $size - $offset);
  // Hold back a character the agent is still writing; the next poll gets it.
  if (!$done) {
    for ($cut = 0; $cut < 3 && $chunk !== '' && !preg_match('//u', $chunk); $cut++) {
      $chunk = substr($chunk, 0, -1);
    }
    $size = $offset + strlen($chunk);
  }
}
$chunk = vlm_clean_chunk($chunk);
if ($done) {
  @unlink($done_file);
  @unlink($out);
}
$answer = ['ok' => true, 'chunk' => $chunk, 'offset' => $size, 'done' => $done];
// The web server leaves polls to this side while the agent's loop is down:
// say so, so that the page need not wait in silence.
$agent = $req['agent'] ?? '';
$agent = is_string($agent) ? preg_replace('/[^a-z]/', '', $agent) : '';
if (!$done && $agent !== '' && !vlm_loop_running($agent)) $answer['agent_running'] = false;
vlm_json(200, $answer);
