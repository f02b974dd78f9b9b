// A tracked-outreach store written straight into a running tarvelo's
// database (the outreach pages need no mail server): accounts without a
// password, their folder lists, threads with their stored mail (a thread
// without a contact_email is plain mail, not tracked), outreach records,
// follow-ups, drafts, cached domain analyses and settings.
import { spawnSync } from 'node:child_process';
import path from 'node:path';

const SEED_SCRIPT = String.raw`
import json, sqlite3, sys, time
spec = json.load(sys.stdin)
c = sqlite3.connect(sys.argv[1], timeout=30)
now = int(time.time())
ids = {}
for a in spec.get("accounts", []):
    cur = c.execute(
        "INSERT INTO accounts(name,email,imap_host,imap_port,imap_security,smtp_host,smtp_port,"
        "smtp_security,username,signature,created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
        (a.get("name", ""), a["email"], "127.0.0.1", 9, "none", "127.0.0.1", 9, "none", a["email"],
         a.get("signature", ""), now))
    ids[a["email"]] = cur.lastrowid
for m in spec.get("mailboxes", []):
    c.execute("INSERT INTO mailboxes(account_id,name,kind,display) VALUES (?,?,?,?)",
              (ids[m["account"]], m["name"], m["kind"], m.get("display", m["name"])))
n = 0
for t in spec.get("threads", []):
    acc = ids[t["account"]]
    for m in t.get("messages", []):
        n += 1
        c.execute(
            "INSERT INTO messages(account_id,folder,mailbox,uid,message_id,thread_key,from_name,from_addr,"
            "to_addrs,cc_addrs,subject,date,snippet,body_text,body_html,seen,inbound_kind)"
            " VALUES (?,?,?,NULL,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            (acc, m["folder"], "Sent" if m["folder"] == "sent" else "INBOX", "<seed-%d-%s>" % (n, t["thread_key"]),
             t["thread_key"], m.get("from_name", ""), m["from_addr"], m.get("to_addrs", ""), m.get("cc_addrs", ""),
             m.get("subject", ""), m["date"], m.get("body_text", "")[:200], m.get("body_text", ""),
             m.get("body_html", ""), 1 if m.get("seen", True) else 0, m.get("inbound_kind", "")))
    if "contact_email" not in t:
        continue
    c.execute(
        "INSERT INTO outreach(thread_key,account_id,contact_email,contact_name,status,campaign,followup_days,"
        "notes,created_at,updated_at,auto_followup,bounced_at,price) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
        (t["thread_key"], acc, t["contact_email"], t.get("contact_name", ""), t["status"], t.get("campaign", ""),
         t.get("followup_days", 4), t.get("notes", ""), t.get("created_at", now - 86400 * 30),
         t.get("updated_at", now), 1 if t.get("auto_followup") else 0, t.get("bounced_at"), t.get("price")))
    for f in t.get("followups", []):
        c.execute(
            "INSERT INTO followups(thread_key,account_id,step,status,due_at,force_now,subject,body,reason,"
            "sent_at,created_at,updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
            (t["thread_key"], acc, f["step"], f["status"], f["due_at"], 1 if f.get("force_now") else 0,
             f.get("subject", ""), f.get("body", ""), f.get("reason", ""), f.get("sent_at"),
             f.get("created_at", now - 86400), f.get("updated_at", now - 3600)))
for d in spec.get("drafts", []):
    c.execute(
        "INSERT INTO drafts(account_id,payload,subject,to_addrs,status,scheduled_at,last_error,created_at,updated_at)"
        " VALUES (?,?,?,?,?,?,?,?,?)",
        (ids[d["account"]], json.dumps({"req": {"account_id": ids[d["account"]], "to": d.get("to_addrs", ""), "cc": "",
                                                "subject": d.get("subject", ""), "body": "", "html": True}}),
         d.get("subject", ""), d.get("to_addrs", ""), d["status"], d.get("scheduled_at"), d.get("last_error", ""),
         d.get("updated_at", now), d.get("updated_at", now)))
for d in spec.get("domains", []):
    c.execute("INSERT OR REPLACE INTO domain_info(domain,fetched_at,score,data) VALUES (?,?,?,?)",
              (d["domain"], d["fetched_at"], d["score"], json.dumps(d)))
for k, v in spec.get("settings", {}).items():
    c.execute("INSERT OR REPLACE INTO settings(key,value) VALUES (?,?)", (k.replace("{account}", str(ids[spec["accounts"][0]["email"]])), v))
c.commit()
print(json.dumps(ids))
`;

// Writes `spec` into tv's database; answers { email: account id }.
export function seedStore(tv, spec) {
  const db = path.join(tv.dataDir, 'tarvelo.db');
  const r = spawnSync('/usr/bin/python3', ['-c', SEED_SCRIPT, db], {
    input: JSON.stringify(spec),
    encoding: 'utf8',
    timeout: 120000,
    maxBuffer: 1 << 24,
  });
  if (r.status !== 0) throw new Error(`cannot seed the store: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// A cached domain analysis with every key of the back end's record.
export function domainInfo(domain, fields = {}) {
  return {
    domain,
    fetched_at: Math.floor(Date.now() / 1000) - 3600,
    free_mail: false,
    reachable: true,
    blocked_status: null,
    site_url: `https://${domain}/`,
    site_title: '',
    platform: '',
    tranco_rank: null,
    tranco_unavailable: false,
    registered_at: null,
    age_source: '',
    last_post_at: null,
    activity_source: '',
    post_count: 0,
    post_count_approx: false,
    guest_url: '',
    guest_label: '',
    contact_emails: [],
    contact_url: '',
    mx_ok: null,
    score: 0,
    score_parts: [],
    ...fields,
  };
}

// Until the back end answers "domains_cached" itself, the page's request
// is answered from the same analyses that were written into its cache.
export async function serveCachedDomains(page, tv, infos) {
  if (await tv.hasCommand('domains_cached')) return;
  await page.route('**/invoke/domains_cached', async (route) => {
    const asked = new Set(JSON.parse(route.request().postData() || '{}').domains || []);
    await route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ ok: infos.filter((d) => asked.has(d.domain)) }),
    });
  });
}

// Unix seconds `days` from now (negative: ago).
export const daysFromNow = (days) => Math.floor(Date.now() / 1000 + days * 86400);
