// Loopback stand-ins for the public services the program asks, for the
// browser suite: an HTTPS server with a test CA of its own (made by
// tests/harness/mkcerts.sh) that the testing build reaches through its
// routing seams, the two DNS-over-HTTPS resolvers answering from a zone, and
// an update host with builds signed by a key the test makes, and a fake of
// the maker's services.  routeEnv() gives the environment that sends the
// program's requests for their host names to them.
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after } from 'node:test';
import { SOURCE_DIR } from './harness.mjs';

// Every server still listening when the file's tests end is closed.
const open = new Set();
after(async () => {
  for (const s of [...open]) await s.close();
});

// An HTTPS server on 127.0.0.1 whose certificate names `names` besides
// localhost, signed by a CA made in `dir`.  handler(req, res, body) answers;
// `requests` lists {method, path, headers, body} in arrival order.
export async function startHttpsServer(dir, names, handler) {
  fs.mkdirSync(dir, { recursive: true });
  const made = spawnSync('sh', [path.join(SOURCE_DIR, 'tests/harness/mkcerts.sh'), dir, ...names], {
    encoding: 'utf8',
    timeout: 60000,
  });
  if (made.status !== 0) throw new Error(`mkcerts.sh failed: ${made.stderr}`);
  const requests = [];
  const server = https.createServer(
    { key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server-chain.pem')) },
    (req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const body = Buffer.concat(chunks).toString('utf8');
        requests.push({ method: req.method, path: req.url, headers: req.headers, body });
        Promise.resolve(handler(req, res, body)).catch((e) => {
          res.statusCode = 500;
          res.end(String(e));
        });
      });
    },
  );
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  const s = {
    port,
    ca: path.join(dir, 'ca.pem'),
    requests,
    // libcurl's route of a public name to this server.
    route: (name) => `${name}:443:127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        if (!open.delete(s)) return resolve();
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
  open.add(s);
  return s;
}

// The environment of a test build that routes the host names of `servers`
// (each with `routes` and `ca`; the first claim of a name wins) to them:
// their routes, their CAs in one bundle written into `dir`, and what else
// they ask for (`extraEnv`).
export function routeEnv(dir, ...servers) {
  fs.mkdirSync(dir, { recursive: true });
  const bundle = path.join(dir, 'routes-ca.pem');
  fs.writeFileSync(bundle, servers.map((s) => fs.readFileSync(s.ca, 'utf8')).join('\n'));
  const env = {};
  for (const s of servers) Object.assign(env, s.extraEnv || {});
  env.TARVELO_TEST_HTTPS_ROUTES = servers.flatMap((s) => s.routes).join(',');
  env.TARVELO_TEST_HTTPS_CA = bundle;
  return env;
}

// ---- DNS-over-HTTPS --------------------------------------------------------------

const TYPES = { TXT: 16, MX: 15 };

// The zone: zone[name][type] = list of record texts (TXT without quotes,
// MX as "priority host.").  A name that is not in the zone does not exist.
export function dohReply(zone, name, type) {
  const key = String(name).toLowerCase().replace(/\.$/, '');
  const records = zone[key];
  if (!records) return { Status: 3, Answer: [] };
  const list = records[type] || [];
  return {
    Status: 0,
    Answer: list.map((data) => ({ name: key, type: TYPES[type], TTL: 300, data: type === 'TXT' ? `"${data}"` : data })),
  };
}

// Both resolvers of the program, answering from `zone`.
export async function startDohResolvers(dir, zone) {
  const server = await startHttpsServer(dir, ['DNS:cloudflare-dns.com', 'DNS:dns.google'], (req, res) => {
    const u = new URL(req.url, 'https://resolver');
    if (!['/dns-query', '/resolve'].includes(u.pathname) || req.headers.accept !== 'application/dns-json') {
      res.statusCode = 415;
      res.end();
      return;
    }
    res.setHeader('Content-Type', 'application/dns-json');
    res.end(JSON.stringify(dohReply(zone, u.searchParams.get('name'), u.searchParams.get('type'))));
  });
  return {
    ...server,
    questions: () =>
      server.requests.map((r) => {
        const u = new URL(r.path, 'https://resolver');
        return `${u.searchParams.get('name')} ${u.searchParams.get('type')}`;
      }),
    routes: [server.route('cloudflare-dns.com'), server.route('dns.google')],
  };
}

// ---- updates ----------------------------------------------------------------------

// The public key and the signatures in minisign's text formats, each given
// to the program as the base64 of its whole text.
export class UpdateKey {
  constructor() {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
    this.private = privateKey;
    this.raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
    this.id = crypto.randomBytes(8);
  }

  publicKey() {
    const idHex = Buffer.from(this.id).reverse().toString('hex').toUpperCase();
    const line = Buffer.concat([Buffer.from('Ed'), this.id, this.raw]).toString('base64');
    return Buffer.from(`untrusted comment: test public key ${idHex}\n${line}\n`).toString('base64');
  }

  // A prehashed (BLAKE2b-512) signature of `bytes`.  The trusted comment
  // names the release: by default the next version of the tests' program.
  sign(bytes, trusted = 'tarvelo 0.9.5 linux-x86_64') {
    const hash = crypto.createHash('blake2b512').update(bytes).digest();
    const sig = crypto.sign(null, hash, this.private);
    const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(trusted)]), this.private);
    const line = Buffer.concat([Buffer.from('ED'), this.id, sig]).toString('base64');
    const text =
      'untrusted comment: signature from a test key\n' +
      `${line}\ntrusted comment: ${trusted}\n${global.toString('base64')}\n`;
    return Buffer.from(text).toString('base64');
  }
}

export const UPDATE_PRIMARY = 'update.quenmark.com';
export const UPDATE_FALLBACK = 'quenmark.github.io';

// The maker's two update hosts played by one loopback server: files by
// path (put/remove), 404 for the rest.
export async function startUpdateHost(dir) {
  const files = new Map();
  const server = await startHttpsServer(dir, [`DNS:${UPDATE_PRIMARY}`, `DNS:${UPDATE_FALLBACK}`], (req, res) => {
    const p = new URL(req.url, 'https://host').pathname;
    const body = files.get(p);
    if (body === undefined) {
      res.statusCode = 404;
      res.end('not found\n');
      return;
    }
    res.setHeader('Content-Type', 'application/octet-stream');
    res.end(body);
  });
  const key = new UpdateKey();
  return {
    ...server,
    key,
    put: (p, bytes) => files.set(p, Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes)),
    remove: (p) => files.delete(p),
    routes: [server.route(UPDATE_PRIMARY), server.route(UPDATE_FALLBACK)],
    extraEnv: { TARVELO_TEST_UPDATE_KEY: key.publicKey() },
  };
}

// ---- the maker's service ------------------------------------------------------------

export const MAKER_API_HOST = 'api.quenmark.com';
export const LEADS_HOST = 'leads.test';

// A stateful fake of the maker's services, as the team tests' fake in
// tests/unit/team plays it: the JSON API by action (teams, members known by
// their bearer token, uploads), the remote configuration on the two update
// hosts and the sign-up endpoint, all on one loopback HTTPS server that the
// testing build reaches through its routes for the maker's requests.
// `script(actionOrPath, {status, body})` sets the next answer of an action
// or a path.
export async function startFakeMaker(dir) {
  const teams = new Map(); // invite code -> {name, code, active, members: [[token, name]]}
  const config = new Map(); // host -> body text
  const scripted = new Map();
  let nextCode = 0;
  const newCode = () => `KODE${String(nextCode++).padStart(4, '0')}`;
  const teamWith = (token) => [...teams.values()].find((t) => t.members.some(([tok]) => tok === token)) || null;
  const teamOf = (token) => {
    const t = teamWith(token);
    if (!t) return null;
    const i = t.members.findIndex(([tok]) => tok === token);
    return {
      name: t.name,
      role: i === 0 ? 'admin' : 'member',
      member_name: t.members[i][1],
      members: t.members.length,
      active: t.active,
      invite_code: t.code,
    };
  };
  const api = (action, token, body) => {
    if (!token) return [401, { error: 'Token tidak dikenal.' }];
    if (!body || typeof body !== 'object' || Array.isArray(body)) return [400, { error: 'Bukan JSON.' }];
    switch (action) {
      case 'team_create': {
        const code = newCode();
        teams.set(code, { name: body.team_name ?? '', code, active: true, members: [[token, body.member_name ?? '']] });
        return [200, { team: teamOf(token) }];
      }
      case 'team_join': {
        const t = teams.get(body.code ?? '');
        if (!t) return [404, { error: 'Kode undangan tidak ditemukan.' }];
        t.members.push([token, body.member_name ?? '']);
        return [200, { team: teamOf(token) }];
      }
      case 'team_leave': {
        const t = teamWith(token);
        if (t) t.members = t.members.filter(([tok]) => tok !== token);
        return [200, { team: null }];
      }
      case 'team_status':
        return [200, { team: teamOf(token) }];
      case 'team_dashboard': {
        const t = teamWith(token);
        if (!t) return [403, { error: 'Belum bergabung dengan tim.' }];
        return [200, { url: `https://dash.test/t/${t.code}` }];
      }
      case 'team_check':
        return [200, { matches: [] }];
      case 'team_sync': {
        const t = teamWith(token);
        if (!t) return [403, { error: 'Belum bergabung dengan tim.', team: null }];
        if (!t.active) return [403, { error: 'Tim tidak aktif.', team: teamOf(token) }];
        return [200, { ok: true }];
      }
      default:
        return [404, { error: 'Aksi tidak dikenal.' }];
    }
  };
  const calls = [];
  const server = await startHttpsServer(
    dir,
    [`DNS:${MAKER_API_HOST}`, `DNS:${UPDATE_PRIMARY}`, `DNS:${UPDATE_FALLBACK}`, `DNS:${LEADS_HOST}`],
    (req, res, body) => {
      const host = String(req.headers.host || '').replace(/:\d+$/, '');
      const u = new URL(req.url, `https://${host}`);
      const action = u.searchParams.get('a') || '';
      const call = { host, method: req.method, path: u.pathname, action, headers: req.headers, body };
      calls.push(call);
      const answer = (status, text, type = 'application/json') => {
        res.statusCode = status;
        res.setHeader('Content-Type', type);
        res.end(text);
      };
      const key = host === MAKER_API_HOST ? action : u.pathname;
      const queue = scripted.get(key);
      if (queue && queue.length) {
        const a = queue.shift();
        return answer(a.status ?? 200, a.body ?? '');
      }
      if (host === MAKER_API_HOST && u.pathname === '/api/v1.php' && req.method === 'POST') {
        let parsed = null;
        try {
          parsed = JSON.parse(body);
        } catch {
          parsed = null;
        }
        const auth = String(req.headers.authorization || '');
        const [status, reply] = api(action, auth.startsWith('Bearer ') ? auth.slice(7) : '', parsed);
        return answer(status, JSON.stringify(reply));
      }
      if (req.method === 'GET' && u.pathname.endsWith('/config.json') && config.has(host))
        return answer(200, config.get(host));
      if (host === LEADS_HOST && req.method === 'POST') return answer(200, 'terima kasih', 'text/plain');
      return answer(404, '<html>not found</html>', 'text/html');
    },
  );
  return {
    ...server,
    calls,
    callsOf: (actionOrPath) => calls.filter((c) => c.action === actionOrPath || (!c.action && c.path === actionOrPath)),
    script: (actionOrPath, a) => {
      if (!scripted.has(actionOrPath)) scripted.set(actionOrPath, []);
      scripted.get(actionOrPath).push(a);
    },
    // The remote configuration of the primary update host (null: 404).
    setConfig: (body, host = UPDATE_PRIMARY) => (body === null ? config.delete(host) : config.set(host, body)),
    setAllActive: (active) => {
      for (const t of teams.values()) t.active = active;
    },
    // A team with a member not of this installation; returns its code.
    addTeam: (name, active = true) => {
      const code = newCode();
      teams.set(code, { name, code, active, members: [['token-lain', 'Sari']] });
      return code;
    },
    routes: [MAKER_API_HOST, UPDATE_PRIMARY, UPDATE_FALLBACK, LEADS_HOST].map((h) => server.route(h)),
  };
}
