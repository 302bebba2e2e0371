// The demo page: queue a message, then poll for the reply until it is done.
'use strict';
const POLL_MS = 150;
const POLL_LIMIT_MS = 120000;
const log = document.getElementById('log');
const status = document.getElementById('s');

function addTurn(kind, text) {
  const div = document.createElement('div');
  div.className = 'turn ' + kind;
  div.textContent = text;
  log.appendChild(div);
  return div;
}

async function postJson(url, body) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    credentials: 'same-origin',
  });
  return res.json();
}

async function pollReply(token, agent, into) {
  const deadline = Date.now() + POLL_LIMIT_MS;
  let offset = 0;
  while (Date.now() < deadline) {
    const answer = await postJson('bridge.php', { mode: 'poll', token, offset, agent });
    if (answer.error) throw new Error(answer.message || 'poll failed');
    if (answer.chunk) into.textContent += answer.chunk;
    offset = answer.offset;
    if (answer.done) return;
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
  throw new Error('no reply in time');
}

document.getElementById('send').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const input = document.getElementById('message');
  const message = input.value;
  input.value = '';
  addTurn('user', message);
  const reply = addTurn('agent', '');
  status.textContent = 'waiting for the agent...';
  try {
    const queued = await postJson('chat.php', { message });
    if (!queued.ok) throw new Error(queued.error);
    await pollReply(queued.token, queued.agent, reply);
    status.textContent = '';
  } catch (e) {
    status.textContent = 'error: ' + e.message;
  }
});

// Inside the desktop shell the page can ask it for desktop services.
window.velmoraShellReply = (reply) => {
  if (reply && reply.id === 'hello') {
    document.getElementById('shell').textContent = reply.ok ? 'desktop shell: connected' : 'desktop shell: ' + reply.error;
    // A title of this form goes to the shell's log; the page's own comes back after it.
    const title = document.title;
    document.title = '__VELMORA_LOG__:' + title + ': the shell answered ' + (reply.ok ? 'ok' : reply.error);
    setTimeout(() => { document.title = title; }, 100);
  }
};
if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora) {
  window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({ cmd: 'sysinfo', id: 'hello' }));
}
