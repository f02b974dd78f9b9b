// Minimal page: proves the command bridge and the event stream.  The token
// comes from the URL fragment and lives in memory only.

const token = new URLSearchParams(location.hash.slice(1)).get('t') || '';

const EVENT_NAMES = [
  'background-mail',
  'scheduled-result',
  'scheduled-interrupted',
  'followup-result',
  'hidden-to-tray',
];

async function callCommand(name, args = {}) {
  let res;
  try {
    res = await fetch('/invoke/' + encodeURIComponent(name), {
      method: 'POST',
      headers: {
        'Authorization': 'Bearer ' + token,
        'Content-Type': 'application/json',
      },
      body: JSON.stringify(args),
      cache: 'no-store',
    });
  } catch (e) {
    throw new Error(String(e && e.message ? e.message : e));
  }
  if (!res.ok) throw new Error('HTTP ' + res.status);
  const answer = await res.json();
  if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) {
    throw new Error(typeof answer.error === 'string' ? answer.error : String(answer.error));
  }
  return answer.ok;
}

function byId(id) {
  return document.getElementById(id);
}

function setStatus(el, text, isError) {
  el.textContent = text;
  el.classList.toggle('error', !!isError);
  el.classList.toggle('muted', !isError);
}

async function showAccounts() {
  const status = byId('accounts-status');
  const list = byId('accounts');
  list.textContent = '';
  try {
    const accounts = await callCommand('list_accounts', {});
    if (!Array.isArray(accounts) || accounts.length === 0) {
      setStatus(status, 'Belum ada akun.', false);
      return;
    }
    setStatus(status, accounts.length + ' akun', false);
    for (const a of accounts) {
      const li = document.createElement('li');
      li.textContent = (a && a.email ? a.email : JSON.stringify(a));
      list.appendChild(li);
    }
  } catch (e) {
    setStatus(status, e.message, true);
  }
}

function listenEvents() {
  const status = byId('events-status');
  const list = byId('events');
  const source = new EventSource('/events?t=' + encodeURIComponent(token));
  source.onopen = () => setStatus(status, 'Terhubung. Menunggu peristiwa…', false);
  source.onerror = () => setStatus(status, 'Koneksi peristiwa terputus, mencoba lagi…', true);
  const add = (name, data) => {
    const li = document.createElement('li');
    const label = document.createElement('strong');
    label.textContent = name;
    const body = document.createElement('code');
    body.textContent = ' ' + data;
    li.append(label, body);
    list.appendChild(li);
  };
  for (const name of EVENT_NAMES) source.addEventListener(name, (ev) => add(name, ev.data));
  source.onmessage = (ev) => add('message', ev.data);
}

if (!token) {
  setStatus(byId('accounts-status'), 'Token tidak ada di alamat halaman.', true);
  setStatus(byId('events-status'), 'Token tidak ada di alamat halaman.', true);
} else {
  showAccounts();
  listenEvents();
}
