<?php
// Shared routines of the demo web app: its folders, the sign-in and the
// session, the queue files the agent loop reads and the reply clean-up. VELMORA_HOME comes from the FastCGI pool.

const VLM_AGENT = 'claude';
const VLM_USER = 'demo';
const VLM_MAX_MESSAGE = 16384;

function vlm_home(): string {
  $home = getenv('VELMORA_HOME');
  if ($home === false || $home === '' || $home[0] !== '/') {
    vlm_json(500, ['ok' => false, 'error' => 'VELMORA_HOME is not set']);
  }
  return rtrim($home, '/');
}

function vlm_web(): string { return vlm_home() . '/web'; }
// The loop takes a request's data folder only inside its own (web/data).
function vlm_user_data(): string { return vlm_web() . '/data/users/' . VLM_USER; }

function vlm_json(int $status, array $body): void {
  http_response_code($status);
  header('Content-Type: application/json');
  header('Cache-Control: no-store');
  echo json_encode($body, JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE), "\n";
  exit;
}

// Write a whole file under a name the loop never picks up, then rename it.
function vlm_put(string $path, string $text, int $mode = 0664): void {
  $tmp = dirname($path) . '/.tmp_' . bin2hex(random_bytes(6));
  if (file_put_contents($tmp, $text) !== strlen($text) || !chmod($tmp, $mode) || !rename($tmp, $path)) {
    @unlink($tmp);
    vlm_json(500, ['ok' => false, 'error' => 'cannot write ' . basename($path)]);
  }
}

function vlm_put_json(string $path, array $value): void {
  vlm_put($path, json_encode($value, JSON_UNESCAPED_SLASHES | JSON_PRETTY_PRINT) . "\n", 0644);
}

// The folders and settings files the loop and the web server read; made once.
function vlm_prepare(): void {
  $web = vlm_web();
  foreach (['queue', 'responses', 'data/users/' . VLM_USER, 'projects'] as $dir) {
    if (!is_dir("$web/$dir") && !mkdir("$web/$dir", 0775, true) && !is_dir("$web/$dir")) {
      vlm_json(500, ['ok' => false, 'error' => "cannot make $dir"]);
    }
  }
  if (!is_file("$web/paths.json")) vlm_put_json("$web/paths.json", ['projects_root' => "$web/projects"]);
  $data = vlm_user_data();
  if (!is_file("$data/cli_catalog.json")) {
    $agent = getenv('VELMORA_AGENT');
    vlm_put_json("$data/cli_catalog.json", ['example' => [
      'binary' => $agent === false ? 'echo_agent.sh' : $agent,
      'cli_flag' => '--prompt',
      'extra_args' => '--chat',
    ]]);
  }
  if (!is_file("$data/supplier_slots.json")) vlm_put_json("$data/supplier_slots.json", ['primary' => 'example']);
}

// ---- sign-in ----
// The install's secret signs one-time sign-in links; whoever holds neither a
// link nor the session it opens cannot queue a prompt or read a reply.

const VLM_LINK_DAYS = 1;

function vlm_secret_path(): string { return vlm_web() . '/app_secret'; }

// The secret, or '' when the file is missing, not a plain private file, or malformed.
function vlm_read_secret(string $path): string {
  $st = @lstat($path);
  if ($st === false || ($st['mode'] & 0170000) !== 0100000 || ($st['mode'] & 0077) !== 0) return '';
  $text = trim((string)@file_get_contents($path, false, null, 0, 200));
  return preg_match('/^[0-9a-f]{64}$/', $text) ? $text : '';
}

// Made at the first start from the system's random source, mode 0600; a
// second worker racing the first keeps the first one's secret (link fails).
function vlm_secret(): string {
  $path = vlm_secret_path();
  $secret = vlm_read_secret($path);
  if ($secret !== '') return $secret;
  if (is_file($path) || is_link($path)) {
    vlm_json(500, ['ok' => false, 'error' => "$path must be a private file (chmod 600)"]);
  }
  $web = vlm_web();
  if (!is_dir($web)) @mkdir($web, 0700, true);
  $tmp = "$web/.tmp_secret_" . bin2hex(random_bytes(6));
  $mask = umask(077);
  $written = file_put_contents($tmp, bin2hex(random_bytes(32)) . "\n") === 65;
  umask($mask);
  if ($written) @link($tmp, $path);
  @unlink($tmp);
  $secret = vlm_read_secret($path);
  if ($secret === '') vlm_json(500, ['ok' => false, 'error' => 'cannot make the sign-in secret']);
  return $secret;
}

function vlm_link_mac(string $secret, string $expiry, string $nonce): string {
  return hash_hmac('sha256', "velmora-signin\n$expiry\n$nonce", hex2bin($secret));
}

// A link token "<expiry>.<nonce>.<mac>" is good once, until its expiry.
function vlm_take_link($token): bool {
  if (!is_string($token) || !preg_match('/^([0-9]{10})\.([0-9a-f]{32})\.([0-9a-f]{64})$/', $token, $m)) return false;
  [, $expiry, $nonce, $mac] = $m;
  $now = time();
  if ((int)$expiry < $now || (int)$expiry > $now + VLM_LINK_DAYS * 86400 + 300) return false;
  if (!hash_equals(vlm_link_mac(vlm_secret(), $expiry, $nonce), $mac)) return false;
  $used = vlm_web() . '/signin';
  if (!is_dir($used) && !@mkdir($used, 0700) && !is_dir($used)) return false;
  foreach (glob("$used/*") ?: [] as $old) {
    if (@filemtime($old) < $now - 2 * VLM_LINK_DAYS * 86400) @unlink($old);
  }
  // Creating the nonce's marker is the one step only the first use passes.
  $marker = @fopen("$used/$nonce", 'x');
  if ($marker === false) return false;
  fclose($marker);
  return true;
}

// How long a sign-in lasts: `session_days` of the web server's bridge poll
// (velmora-web.json beside this folder), so that both sides keep a session
// alike; PHP's own clean-up would drop it after 24 idle minutes.
function vlm_session_days(): float {
  static $days = null;
  if ($days === null) {
    $conf = json_decode((string)@file_get_contents(dirname(__DIR__) . '/velmora-web.json', false, null, 0, 1 << 20), true, 16);
    $value = is_array($conf) && is_array($conf['native'] ?? null) ? ($conf['native']['session_days'] ?? null) : null;
    $days = (is_int($value) || is_float($value)) && $value > 0 ? (float)$value : 1.0;
  }
  return $days;
}

function vlm_cookie_options(): array {
  return [
    'path' => '/',
    'httponly' => true,
    'samesite' => 'Strict',
    'secure' => ($_SERVER['HTTPS'] ?? '') === 'on',
  ];
}

// The sign-in outlives the browser for as long as the session lasts.
function vlm_session_options(): void {
  session_name('velmora_sid');
  ini_set('session.gc_maxlifetime', (string)(int)ceil(vlm_session_days() * 86400));
  ini_set('session.use_strict_mode', '1');
  ini_set('session.use_only_cookies', '1');
  session_set_cookie_params(['lifetime' => (int)ceil(vlm_session_days() * 86400)] + vlm_cookie_options());
}

// The local user behind the connection, as the web server names it ('' for
// a peer it cannot name). A session is good only for the user who signed in:
// cookies are shared by every port of a host, so a server that another user
// runs beside this one sees them.
function vlm_peer_uid(): string {
  $uid = $_SERVER['REMOTE_UID'] ?? '';
  return is_string($uid) && preg_match('/^[0-9]{1,10}$/', $uid) ? $uid : '';
}

// Every velmora_sid the request carries, in order: another server of this
// host may have set one for a narrower path, which the browser sends first.
function vlm_sid_candidates(): array {
  $ids = [];
  foreach (explode(';', (string)($_SERVER['HTTP_COOKIE'] ?? '')) as $pair) {
    $pair = trim($pair);
    if (strncmp($pair, 'velmora_sid=', 12) !== 0) continue;
    $id = substr($pair, 12);
    if (preg_match('/^[,\-0-9A-Za-z]{22,256}$/', $id) && !in_array($id, $ids, true)) $ids[] = $id;
    if (count($ids) >= 16) break;
  }
  return $ids;
}

// A session idle for longer than the sign-in lasts is over here too, as for
// the web server, whether or not the clean-up has removed it yet.
function vlm_session_file_fresh(string $id): bool {
  $file = ini_get('session.save_path') . "/sess_$id";
  if (!is_file($file)) return false;
  if (time() - (int)@filemtime($file) <= vlm_session_days() * 86400) return true;
  @unlink($file);
  return false;
}

// Resumes the caller's session: the first of its cookies that names a
// signed-in session of this local user. No session is made for a caller
// without one, and no cookie of the caller is replaced then. A resumed
// session's cookie is renewed, so the sign-in lasts from its last use.
function vlm_resume_session(): bool {
  vlm_session_options();
  // Tried sessions send no cookie: only the one that holds is renewed.
  ini_set('session.use_cookies', '0');
  foreach (vlm_sid_candidates() as $id) {
    if (!vlm_session_file_fresh($id)) continue;
    session_id($id);
    if (!session_start()) vlm_json(500, ['ok' => false, 'error' => 'no session']);
    if (vlm_signed_in()) {
      setcookie(session_name(), $id, ['expires' => time() + (int)ceil(vlm_session_days() * 86400)] +
        vlm_cookie_options());
      return true;
    }
    session_abort();
  }
  $_SESSION = [];
  return false;
}

function vlm_sign_in(): void {
  vlm_session_options();
  if (!session_start()) vlm_json(500, ['ok' => false, 'error' => 'no session']);
  session_regenerate_id(true);
  $_SESSION = ['velmora_user' => VLM_USER, 'velmora_role' => 'owner', 'velmora_auth' => 'link',
    'velmora_uid' => vlm_peer_uid()];
  session_write_close();
}

function vlm_signed_in(): bool {
  return is_string($_SESSION['velmora_user'] ?? null) && $_SESSION['velmora_user'] !== '' &&
    ($_SESSION['velmora_auth'] ?? '') === 'link' && ($_SESSION['velmora_uid'] ?? null) === vlm_peer_uid();
}

// What only the page's own script sends: a POST from this origin with a JSON
// body. Other sites' forms and text/plain posts, and callers without an
// Origin, are refused before the session is looked at.
function vlm_require_page_post(): void {
  if ($_SERVER['REQUEST_METHOD'] !== 'POST') vlm_json(405, ['ok' => false, 'error' => 'POST only']);
  $scheme = ($_SERVER['HTTPS'] ?? '') === 'on' ? 'https' : 'http';
  $host = $_SERVER['HTTP_HOST'] ?? '';
  if ($host === '' || ($_SERVER['HTTP_ORIGIN'] ?? '') !== "$scheme://$host") {
    vlm_json(403, ['ok' => false, 'error' => 'cross-site request refused']);
  }
  $type = strtolower(trim(explode(';', $_SERVER['CONTENT_TYPE'] ?? '')[0]));
  if ($type !== 'application/json') vlm_json(415, ['ok' => false, 'error' => 'JSON only']);
}

function vlm_require_signed_in(): void {
  if (!vlm_resume_session()) vlm_json(403, ['ok' => false, 'error' => 'not signed in']);
  session_write_close();
}

function vlm_body(): array {
  $raw = file_get_contents('php://input', false, null, 0, 65537);
  if ($raw === false || $raw === '' || strlen($raw) > 65536) return [];
  $value = json_decode($raw, true, 8);
  return is_array($value) ? $value : [];
}

// Request tokens: letters, digits and "_" only, as the reply poll accepts them.
function vlm_new_token(): string {
  return 'c' . gmdate('YmdHis') . '_' . bin2hex(random_bytes(5));
}

function vlm_clean_token($token): string {
  return is_string($token) ? preg_replace('/[^.0-9A-Za-z_]/', '', $token) : '';
}

// ---- replies ----

// Reply files nobody collects: a finished reply whose page never came back
// (or whose request was withdrawn once the loop had taken it) goes ten
// minutes after it ended; a reply that never ends, a day after its last write.
const VLM_REPLY_KEEP_S = 600;
const VLM_UNFINISHED_KEEP_S = 86400;

function vlm_sweep_replies(): void {
  $dir = vlm_web() . '/responses';
  $now = time();
  foreach (glob("$dir/*.done", GLOB_NOSORT) ?: [] as $done) {
    $ended = @filemtime($done);
    if ($ended !== false && $now - $ended > VLM_REPLY_KEEP_S) {
      @unlink($done);
      @unlink(substr($done, 0, -5) . '.out');
    }
  }
  foreach (glob("$dir/*.out", GLOB_NOSORT) ?: [] as $out) {
    $written = @filemtime($out);
    if ($written !== false && $now - $written > VLM_UNFINISHED_KEEP_S && !file_exists(substr($out, 0, -4) . '.done')) {
      @unlink($out);
    }
  }
}

// Terminal noise out of a reply piece, in the web server's order, so that
// both answers to a poll carry the same text.
function vlm_clean_chunk(string $text): string {
  foreach ([
    '/\e\[[0-9;?]*[A-Za-z]/',
    '/\e[=>]/',
    '/\r/',
    '/\[\?[0-9]+[hl]/',
    '/\[[0-9]+[ABCDGJKM]/',
    '/\?[0-9]+[hl]/',
    '/[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]/',
    '/(?:\xe2[\xa0-\xa3][\x80-\xbf])+[\t-\r ]*/',
  ] as $step) {
    $text = (string)preg_replace($step, '', $text);
  }
  return $text;
}

// The loop's pid file names a live process.
function vlm_loop_running(string $agent): bool {
  $pid = trim((string)@file_get_contents(vlm_web() . "/queue/.loop_$agent.pid", false, null, 0, 32));
  return preg_match('/^[1-9][0-9]*$/', $pid) === 1 && is_dir("/proc/$pid");
}

// The chat so far, oldest first: [role, text] pairs of the last exchanges.
function vlm_chat_history(int $max = 200): array {
  $file = vlm_web() . '/projects/demo/chat_welcome.json';
  $size = @filesize($file);
  if ($size === false || $size === 0 || $size > (8 << 20)) return [];
  $chat = json_decode((string)@file_get_contents($file), true, 16);
  $turns = [];
  foreach (array_slice(is_array($chat['exchanges'] ?? null) ? $chat['exchanges'] : [], -$max) as $turn) {
    if (is_array($turn) && in_array($turn['role'] ?? '', ['user', 'agent'], true) && is_string($turn['text'] ?? null)) {
      $turns[] = [$turn['role'], $turn['text']];
    }
  }
  return $turns;
}
