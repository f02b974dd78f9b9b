// A real account of the harness's Dovecot for the mail-view journeys: its
// server folders emptied and filled, read back over IMAP (Python's imaplib,
// so the check does not go through the program under test), and stored in
// tarvelo with its password in the keyring.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { deliverMail, harnessAccount, withApp, requirePeers } from './harness.mjs';

const IMAP_SCRIPT = String.raw`
import imaplib, json, ssl, sys
env = json.loads(sys.argv[1])
ctx = ssl.create_default_context(cafile=env["ca"])
c = imaplib.IMAP4_SSL(env["host"], int(env["port"]), ssl_context=ctx, timeout=20)
c.authenticate("PLAIN", lambda _: ("\0" + env["user"] + "\0" + env["password"]).encode("utf-8"))
def q(name):
    return '"' + name.replace('\\', '\\\\').replace('"', '\\"') + '"'
out = []
for op in env["ops"]:
    kind = op[0]
    if kind == "clear":
        for box in op[1]:
            typ, data = c.select(q(box))
            if typ != "OK":
                continue
            if int(data[0]) > 0:
                c.store("1:*", "+FLAGS.SILENT", "(\\Deleted)")
                c.expunge()
        out.append(None)
    elif kind == "subjects":
        # Subjects and \Seen of the messages in a folder whose subject holds a word.
        c.select(q(op[1]), readonly=True)
        typ, data = c.uid("SEARCH", None, "SUBJECT", q(op[2]))
        uids = data[0].split() if data and data[0] else []
        rows = []
        for u in uids:
            typ, d = c.uid("FETCH", u, "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            flags = d[0][0].decode()
            subj = d[0][1].decode().split(":", 1)[1].strip() if d[0][1] else ""
            rows.append({"subject": subj, "seen": "\\Seen" in flags})
        out.append(sorted(rows, key=lambda r: r["subject"]))
    elif kind == "seen":
        c.select(q(op[1]))
        typ, data = c.uid("SEARCH", None, "SUBJECT", q(op[2]))
        uids = data[0].split() if data and data[0] else []
        if uids:
            c.uid("STORE", b",".join(uids).decode(), "+FLAGS.SILENT", "(\\Seen)")
        out.append(len(uids))
    elif kind == "append":
        # A message put straight into a folder, unread.
        typ, data = c.append(q(op[1]), None, None, op[2].encode("utf-8"))
        out.append(typ)
c.logout()
print(json.dumps(out))
`;

export const FOLDERS = ['INBOX', 'Archive', 'Trash', 'Junk', 'Sent', 'Drafts'];

export class Mailbox {
  constructor(peers, user) {
    this.peers = peers;
    this.user = user;
    this.password = peers.users[user];
  }

  imap(ops) {
    const env = {
      ca: this.peers.TV_CA_FILE,
      host: this.peers.TV_IMAP_HOST,
      port: this.peers.TV_IMAPS_PORT,
      user: this.user,
      password: this.password,
      ops,
    };
    const r = spawnSync('/usr/bin/python3', ['-c', IMAP_SCRIPT, JSON.stringify(env)], { encoding: 'utf8', timeout: 60000 });
    if (r.status !== 0) throw new Error(`imap check failed: ${r.stderr}`);
    return JSON.parse(r.stdout);
  }

  // Empties every folder of the account on the server.
  clear() {
    this.imap([['clear', FOLDERS]]);
  }

  // [{subject, seen}] of the messages of `folder` whose subject holds `word`.
  subjects(folder, word) {
    return this.imap([['subjects', folder, word]])[0];
  }

  markSeen(folder, word) {
    return this.imap([['seen', folder, word]])[0];
  }

  deliver(raw) {
    deliverMail(this.peers, this.user, raw);
  }

  // Puts a message straight into `folder` on the server (not the INBOX).
  append(folder, raw) {
    const [answer] = this.imap([['append', folder, raw]]);
    if (answer !== 'OK') throw new Error(`append to ${folder}: ${answer}`);
  }

  // The account as the account editor would save it.
  record() {
    return harnessAccount(this.peers, this.user, 'Carol Uji');
  }

  // Stores the account in `tv` (tested against the servers, password in the
  // keyring); returns its id.
  async addTo(tv) {
    const saved = await tv.invoke('save_account', { account: this.record(), password: this.password });
    if (saved.error) throw new Error(`save_account: ${saved.error}`);
    const list = (await tv.invoke('list_accounts')).ok;
    return list.find((a) => a.email === this.user).id;
  }
}

const rfcDate = (d) => d.toUTCString().replace('GMT', '+0000');

// A plain mail to `to`; opts: from, date (Date), body, headers (extra lines).
export function plainMail(to, subject, opts = {}) {
  const from = opts.from || 'Prospek Uji <prospek@contoh.test>';
  const id = opts.messageId || `${crypto.randomUUID()}@e2e.contoh.test`;
  return (
    `From: ${from}\r\nTo: ${to}\r\nSubject: ${subject}\r\nMessage-ID: <${id}>\r\n` +
    `Date: ${rfcDate(opts.date || new Date())}\r\n${opts.headers || ''}` +
    'MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n' +
    `${opts.body || 'Halo, ini email uji.'}\r\n`
  );
}

// A mail with an HTML body.
export function htmlMail(to, subject, body, opts = {}) {
  const from = opts.from || 'Prospek Uji <prospek@contoh.test>';
  return (
    `From: ${from}\r\nTo: ${to}\r\nSubject: ${subject}\r\nMessage-ID: <${crypto.randomUUID()}@e2e.contoh.test>\r\n` +
    `Date: ${rfcDate(opts.date || new Date())}\r\nMIME-Version: 1.0\r\n` +
    'Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
    Buffer.from(body, 'utf8').toString('base64').replace(/.{76}/g, '$&\r\n') +
    '\r\n'
  );
}

// A mail with one binary attachment.
export function mailWithAttachment(to, subject, name, bytes, opts = {}) {
  const from = opts.from || 'Prospek Uji <prospek@contoh.test>';
  const b = `b-${crypto.randomUUID()}`;
  return (
    `From: ${from}\r\nTo: ${to}\r\nSubject: ${subject}\r\nMessage-ID: <${crypto.randomUUID()}@e2e.contoh.test>\r\n` +
    `Date: ${rfcDate(new Date())}\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="${b}"\r\n\r\n` +
    `--${b}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nLampiran terlampir.\r\n` +
    `--${b}\r\nContent-Type: application/pdf; name="${name}"\r\nContent-Disposition: attachment; filename="${name}"\r\n` +
    'Content-Transfer-Encoding: base64\r\n\r\n' +
    bytes.toString('base64').replace(/.{76}/g, '$&\r\n') +
    `\r\n--${b}--\r\n`
  );
}

// JSON lines the test build wrote for the desktop operations.
export function recorded(file) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));
}

// The records of one desktop operation (`op`) of a program whose test
// record file is desktop-record.jsonl in `dir`.
export function recordedOps(dir, op) {
  return recorded(path.join(dir, 'desktop-record.jsonl')).filter((l) => l.op === op);
}

// Where the suite leaves pictures for the build: beside the program.
export function artifactPath(name) {
  const dir = path.join(path.dirname(process.env.TARVELO_BINARY || '.'), 'artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

// Runs fn with `user`'s folders emptied, `prepare(box)` delivering the mail,
// the account stored in a fresh tarvelo and the page open on the inbox
// once its first rows are shown and the synchronisation is over.
// opts.beforeOpen(ctx) runs before the page is opened; opts.extraEnv(dir)
// adds to the program's environment.
export async function withMailboxOf(t, user, prepare, fn, opts = {}) {
  const peers = requirePeers(t);
  if (!peers) return;
  const box = new Mailbox(peers, user);
  box.clear();
  await prepare(box);
  await withApp(
    t,
    async (ctx) => {
      const accountId = await box.addTo(ctx.tv);
      if (opts.beforeOpen) await opts.beforeOpen({ ...ctx, box, accountId });
      await ctx.page.goto(ctx.tv.url);
      await ctx.page.waitForSelector('#msg-list .msg-item', { timeout: 60000 });
      await ctx.page.waitForFunction(() => !document.querySelector('.sync-icon.spin'), null, { timeout: 60000 });
      return fn({ ...ctx, box, accountId });
    },
    {
      extraEnv: (dir) => ({ SSL_CERT_FILE: peers.TV_CA_FILE, ...(opts.extraEnv ? opts.extraEnv(dir) : {}) }),
    },
  );
}
