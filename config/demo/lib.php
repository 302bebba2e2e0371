<?php
// Shared routines of the demo web app: its folders, the session and the
// queue files the agent loop reads. VELMORA_HOME comes from the FastCGI pool.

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

function vlm_session(): void {
  session_name('velmora_sid');
  session_set_cookie_params(['httponly' => true, 'samesite' => 'Strict']);
  if (!session_start()) vlm_json(500, ['ok' => false, 'error' => 'no session']);
  if (!isset($_SESSION['velmora_user'])) {
    session_regenerate_id(true);
    $_SESSION['velmora_user'] = VLM_USER;
    $_SESSION['velmora_role'] = 'owner';
  }
}

function vlm_signed_in(): bool {
  return isset($_SESSION['velmora_user']) && is_string($_SESSION['velmora_user']) && $_SESSION['velmora_user'] !== '';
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
