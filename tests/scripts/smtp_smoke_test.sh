#!/bin/bash
# Smoke test of the harness SMTP peer (aiosmtpd sink): AUTH over STARTTLS and implicit TLS with
# the test CA, refusals (wrong password, AUTH before STARTTLS, no AUTH, unknown local user),
# and that accepted mail reaches the recipient's INBOX over IMAP and the sent folder.
set -euo pipefail
. "$(dirname "$(realpath "$0")")/../harness/peers-lib.sh"
tv_load_peers

exec /usr/bin/python3 - <<'PY'
import email, glob, imaplib, json, os, smtplib, ssl, sys, time, uuid

E = os.environ
HOST = E["TV_SMTP_HOST"]
PLAIN, STARTTLS, TLS = int(E["TV_SMTP_PORT"]), int(E["TV_SMTP_STARTTLS_PORT"]), int(E["TV_SMTP_TLS_PORT"])
USERS = dict(x.split(":", 1) for x in E["TV_TEST_USERS"].split())
names = list(USERS)
SENDER = "alice@example.test" if "alice@example.test" in USERS else names[0]
RCPT = "bob@example.test" if "bob@example.test" in USERS else names[-1]
DOMAIN = RCPT.rsplit("@", 1)[1]
CTX = ssl.create_default_context(cafile=E["TV_CA_FILE"])
TIMEOUT = 10
failures = []

def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)

def message(tag):
    mid = f"<{uuid.uuid4().hex}.{tag}@smoke.example.test>"
    raw = (f"From: {SENDER}\r\nTo: {RCPT}\r\nSubject: smtp smoke {tag}\r\nMessage-ID: {mid}\r\n"
           f"Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody {tag}\r\n.leading dot kept\r\n")
    return mid, raw.encode()

def refused(fn, exc, code=None):
    try:
        fn()
        return False
    except exc as e:
        return code is None or getattr(e, "smtp_code", None) == code

sent = {}

# 1. STARTTLS port: AUTH only after STARTTLS, verified with the test CA, then a delivered mail
with smtplib.SMTP(HOST, STARTTLS, timeout=TIMEOUT) as s:
    s.ehlo()
    check(s.has_extn("starttls"), f"port {STARTTLS} offers STARTTLS")
    check(not s.has_extn("auth"), "no AUTH offered before STARTTLS")
    s.starttls(context=CTX)
    s.ehlo()
    check(s.has_extn("auth"), "AUTH offered after STARTTLS")
    check(refused(lambda: s.login(SENDER, USERS[SENDER] + "-wrong"), smtplib.SMTPAuthenticationError, 535),
          "wrong password refused with 535")
    s.login(SENDER, USERS[SENDER])
    check(refused(lambda: s.sendmail(SENDER, [f"nobody-{uuid.uuid4().hex[:6]}@{DOMAIN}"], b"Subject: x\r\n\r\nx\r\n"),
                  smtplib.SMTPRecipientsRefused), "unknown local recipient refused")
    mid, raw = message("starttls")
    s.sendmail(SENDER, [RCPT], raw)
    sent[mid] = "starttls"
    check(True, f"mail sent with AUTH over STARTTLS ({mid})")

# 2. implicit TLS port, certificate verified
with smtplib.SMTP_SSL(HOST, TLS, context=CTX, timeout=TIMEOUT) as s:
    s.ehlo()
    check(s.has_extn("auth"), f"port {TLS} (implicit TLS) offers AUTH")
    s.login(SENDER, USERS[SENDER])
    mid, raw = message("tls")
    s.sendmail(SENDER, [RCPT], raw)
    sent[mid] = "tls"
    check(True, f"mail sent with AUTH over implicit TLS ({mid})")
check(refused(lambda: smtplib.SMTP_SSL(HOST, TLS, context=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT),
                                       timeout=TIMEOUT).quit(), ssl.SSLCertVerificationError),
      "implicit TLS refused without the test CA")

# 3. plain port: MAIL without AUTH refused; AUTH in clear works (accounts with security "none")
with smtplib.SMTP(HOST, PLAIN, timeout=TIMEOUT) as s:
    s.ehlo()
    check(refused(lambda: s.sendmail(SENDER, [RCPT], b"Subject: x\r\n\r\nx\r\n"), smtplib.SMTPSenderRefused, 530),
          "MAIL without AUTH refused with 530")
    s.login(SENDER, USERS[SENDER])
    check(True, f"AUTH on the plain port {PLAIN}")
    s.sendmail(SENDER, ["prospect@outside.example"], b"Subject: relayed\r\n\r\nx\r\n")
    check(True, "mail to an outside address accepted (recorded, not delivered)")

# 4. both mails arrive in the recipient's INBOX (bounded polling)
m = imaplib.IMAP4_SSL(E["TV_IMAP_HOST"], int(E["TV_IMAPS_PORT"]), ssl_context=CTX, timeout=TIMEOUT)
m.login(RCPT, USERS[RCPT])
pending, deadline = set(sent), time.monotonic() + 10
while pending and time.monotonic() < deadline:
    m.select("INBOX", readonly=True)
    for mid in list(pending):
        typ, data = m.uid("SEARCH", None, "HEADER", "Message-ID", f'"{mid}"')
        if typ == "OK" and data[0]:
            typ, body = m.uid("FETCH", data[0].split()[0], "(BODY.PEEK[TEXT])")
            check(b".leading dot kept" in body[0][1], f"{sent[mid]} mail in {RCPT} INBOX, body intact")
            pending.discard(mid)
    if pending:
        time.sleep(0.2)
m.logout()
for mid in pending:
    check(False, f"{sent[mid]} mail {mid} arrived in {RCPT} INBOX within 10 s")

# 5. the sink saved each accepted mail with its envelope
records = {}
for js in glob.glob(os.path.join(E["TV_SMTP_SENT_DIR"], "*.json")):
    eml = js[:-5] + ".eml"
    with open(eml, "rb") as f:
        mid = email.message_from_bytes(f.read()).get("Message-ID")
    with open(js) as f:
        records[mid] = json.load(f)
for mid, listener in sent.items():
    r = records.get(mid)
    check(r is not None and r["listener"] == listener and r["tls"] and r["auth_user"] == SENDER
          and r["delivered"] == [RCPT], f"sent folder records the {listener} mail ({r})")

if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("smtp smoke test passed")
PY
