// The demo page: queue a message, then poll for the reply until it is done.
// One request at a time; the view follows the newest text; failures are
// told in words.
'use strict';
const POLL_MS = 150;
const POLL_LIMIT_MS = 120000;
// A loop the supervisor is restarting is back within this; one that stays
// down gets its prompt withdrawn, so that it does not run later unseen.
const AGENT_DOWN_MS = 2000;
const AGENT_DOWN = 'the agent is not running: start it with scripts/velmora.sh up (it starts what is missing)';
const WITHDRAWN = 'the message was not sent and is back in the input';
const TAKEN = 'the prompt is running: the agent took it before it stopped, and its reply follows once it is back';
const log = document.getElementById('log');
const status = document.getElementById('s');
const form = document.getElementById('send');

class PageError extends Error {}

function followNewest() {
  log.scrollTop = log.scrollHeight;
}

function addTurn(kind, text) {
  const div = document.createElement('div');
  div.className = 'turn ' + kind;
  div.textContent = text;
  log.appendChild(div);
  followNewest();
  return div;
}

// A failed answer in words: the web server answers for a stopped PHP side
// with 502/503/504, PHP itself with a short JSON error.
function failure(res, answer) {
  if (res.status === 502 || res.status === 503 || res.status === 504) {
    return new PageError("the web app's PHP backend is not running: start the system with scripts/velmora.sh up");
  }
  if (res.status === 403 && answer && answer.error === 'not signed in') {
    return new PageError('not signed in any more: open a new sign-in link (scripts/velmora.sh up prints one)');
  }
  const why = answer && (answer.message || answer.error);
  return new PageError(typeof why === 'string' ? why : 'the web app answered ' + res.status);
}

async function postJson(url, body) {
  let res;
  try {
    res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'same-origin',
    });
  } catch (e) {
    throw new PageError('the web app does not answer: is the system up? (scripts/velmora.sh up)');
  }
  let answer = null;
  try {
    answer = await res.json();
  } catch (e) {
    answer = null;
  }
  if (!res.ok || answer === null || answer.error) throw failure(res, answer);
  return answer;
}

class Withdrawn extends PageError {}

async function pollReply(token, agent, into) {
  const deadline = Date.now() + POLL_LIMIT_MS;
  let offset = 0;
  let downSince = 0;
  let taken = false;
  while (Date.now() < deadline) {
    const answer = await postJson('bridge.php', { mode: 'poll', token, offset, agent });
    if (answer.chunk) {
      into.textContent += answer.chunk;
      followNewest();
    }
    offset = answer.offset;
    if (answer.done) return;
    const down = answer.agent_running === false;
    downSince = down ? downSince || Date.now() : 0;
    if (down && !taken && Date.now() - downSince >= AGENT_DOWN_MS) {
      const withdrawal = await postJson('chat.php', { withdraw: token });
      if (withdrawal.withdrawn) throw new Withdrawn(AGENT_DOWN + '; ' + WITHDRAWN);
      taken = true;
    }
    status.textContent = taken ? TAKEN : down ? AGENT_DOWN : 'waiting for the agent...';
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
  throw new PageError(status.textContent === AGENT_DOWN ? AGENT_DOWN : 'no reply within two minutes');
}

function setBusy(busy) {
  for (const el of form.elements) el.disabled = busy;
  form.setAttribute('aria-busy', busy ? 'true' : 'false');
}

if (form) {
  followNewest();
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (form.getAttribute('aria-busy') === 'true') return;
    const input = document.getElementById('message');
    const message = input.value;
    if (message.trim() === '') return;
    setBusy(true);
    status.textContent = 'sending...';
    let sent = null;
    try {
      const queued = await postJson('chat.php', { message });
      input.value = '';
      sent = [addTurn('user', message), addTurn('agent', '')];
      status.textContent = 'waiting for the agent...';
      await pollReply(queued.token, queued.agent, sent[1]);
      status.textContent = '';
    } catch (e) {
      if (e instanceof Withdrawn) {
        for (const turn of sent) turn.remove();
        input.value = message;
      }
      status.textContent = 'error: ' + (e instanceof PageError ? e.message : String(e));
    } finally {
      setBusy(false);
      input.focus();
      followNewest();
    }
  });
}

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
