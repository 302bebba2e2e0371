<?php
// The reply poll for whatever the web server does not answer itself: the
// bytes of the reply file after the page's offset, and whether the done
// file is there; both files go once a finished reply has been delivered.
require __DIR__ . '/lib.php';

vlm_session();
if (!vlm_signed_in()) vlm_json(403, ['error' => true, 'message' => 'Not signed in']);
session_write_close();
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
$chunk = preg_replace('/\e\[[0-9;?]*[A-Za-z]|\r|[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]/', '', $chunk);
if ($done) {
  @unlink($done_file);
  @unlink($out);
}
vlm_json(200, ['ok' => true, 'chunk' => $chunk, 'offset' => $size, 'done' => $done]);
