#!/bin/bash
# Smoke test of the harness IMAP peer (Dovecot): TLS with the test CA on both ports, logins,
# special-use folders, and that IDLE, MOVE and UIDPLUS really work.
set -euo pipefail
. "$(dirname "$(realpath "$0")")/../harness/peers-lib.sh"
tv_load_peers

exec /usr/bin/python3 - <<'PY'
import imaplib, os, re, socket, ssl, sys, time, uuid

E = os.environ
HOST, PORT, SPORT = E["TV_IMAP_HOST"], int(E["TV_IMAP_PORT"]), int(E["TV_IMAPS_PORT"])
USERS = dict(x.split(":", 1) for x in E["TV_TEST_USERS"].split())
# carol when present: the integration tests mostly use alice and bob
USER = "carol@example.test" if "carol@example.test" in USERS else next(iter(USERS))
PW = USERS[USER]
CTX = ssl.create_default_context(cafile=E["TV_CA_FILE"])
TIMEOUT = 10
failures = []

def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)

def imaps():
    return imaplib.IMAP4_SSL(HOST, SPORT, ssl_context=CTX, timeout=TIMEOUT)

def message(tag):
    mid = f"<{uuid.uuid4().hex}.{tag}@smoke.example.test>"
    raw = (f"From: smoke@example.test\r\nTo: {USER}\r\nSubject: imap smoke {tag}\r\n"
           f"Message-ID: {mid}\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody {tag}\r\n")
    return mid, raw.encode()

def uids_with_mid(m, mid):
    typ, data = m.uid("SEARCH", None, "HEADER", "Message-ID", f'"{mid}"')
    return data[0].split() if typ == "OK" and data and data[0] else []

# 1. implicit TLS, certificate verified against the test CA (host name = 127.0.0.1)
m = imaps()
check(isinstance(m.sock, ssl.SSLSocket) and m.sock.version() in ("TLSv1.2", "TLSv1.3"),
      f"IMAPS {SPORT}: TLS handshake verified with the test CA ({m.sock.version()})")
typ, _ = m.login(USER, PW)
check(typ == "OK", f"IMAPS login {USER}")
typ, data = m.capability()
caps = set(data[0].decode().upper().split())
for cap in ("IDLE", "MOVE", "UIDPLUS", "SPECIAL-USE"):
    check(cap in caps, f"CAPABILITY has {cap}")

# 2. special-use folders in LIST
typ, lines = m.list()
found = {}
for line in lines:
    mt = re.match(rb'\((?P<flags>[^)]*)\) "(?P<sep>[^"]*)" (?P<name>.+)$', line)
    if mt:
        found[mt["name"].decode().strip('"')] = mt["flags"].decode()
for name in ("INBOX", "Drafts", "Sent", "Trash", "Junk", "Archive"):
    check(name in found, f"LIST shows {name}")
for name in ("Drafts", "Sent", "Trash", "Junk", "Archive"):
    check(f"\\{name}" in found.get(name, ""), f"{name} carries \\{name} ({found.get(name)})")

# 3. UIDPLUS: APPEND answers APPENDUID; MOVE answers COPYUID and really moves
mid, raw = message("move")
typ, data = m.append("INBOX", None, None, raw)
au = re.search(rb"\[APPENDUID (\d+) (\d+)\]", data[0] or b"")
check(typ == "OK" and au is not None, f"APPEND to INBOX answers APPENDUID ({data[0]!r})")
m.select("INBOX")
uid = au.group(2).decode() if au else (uids_with_mid(m, mid) or [b"0"])[0].decode()
check(uids_with_mid(m, mid) == [uid.encode()], "appended message found by its APPENDUID")
typ, data = m.uid("MOVE", uid, "Archive")
copyuid = [r for r in m.untagged_responses.get("OK", []) if b"COPYUID" in r]
check(typ == "OK", f"UID MOVE {uid} Archive answers OK")
check(bool(copyuid), f"UID MOVE reports COPYUID ({copyuid!r})")
check(uids_with_mid(m, mid) == [], "moved message gone from INBOX")
m.select("Archive")
check(len(uids_with_mid(m, mid)) == 1, "moved message present in Archive")
m.logout()

# 4. wrong password refused, and the next good login is not delayed (no auth penalty)
m = imaps()
try:
    m.login(USER, PW + "-wrong")
    check(False, "wrong password refused")
except imaplib.IMAP4.error:
    check(True, "wrong password refused")
m.logout()
t0 = time.monotonic()
m = imaps(); m.login(USER, PW); m.logout()
check(time.monotonic() - t0 < 1.5, f"login after a failure not delayed ({time.monotonic() - t0:.2f} s)")

# 5. certificate not trusted without the test CA (proves verification is real)
untrusting = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)   # no trust anchors at all
try:
    imaplib.IMAP4_SSL(HOST, SPORT, ssl_context=untrusting, timeout=TIMEOUT).logout()
    check(False, "IMAPS refused without the test CA")
except ssl.SSLCertVerificationError:
    check(True, "IMAPS refused without the test CA")
try:
    with CTX.wrap_socket(socket.create_connection((HOST, SPORT), timeout=TIMEOUT),
                         server_hostname="mail.other.test"):
        pass
    check(False, "IMAPS refused for a host name the certificate does not name")
except ssl.SSLCertVerificationError:
    check(True, "IMAPS refused for a host name the certificate does not name")

# 6. plain port: STARTTLS offered, upgrade verified with the test CA, login, select
m = imaplib.IMAP4(HOST, PORT, timeout=TIMEOUT)
check("STARTTLS" in m.capabilities, f"plain port {PORT} offers STARTTLS")
typ, _ = m.starttls(ssl_context=CTX)
check(typ == "OK" and isinstance(m.sock, ssl.SSLSocket), "STARTTLS upgrade verified with the test CA")
typ, _ = m.login(USER, PW)
check(typ == "OK", "login after STARTTLS")
typ, _ = m.select("INBOX")
check(typ == "OK", "SELECT INBOX after STARTTLS")

# 7. IDLE: a message appended on another connection is pushed as EXISTS
tag = m._new_tag()
m.send(tag + b" IDLE\r\n")
m.sock.settimeout(TIMEOUT)
cont = m.readline()
check(cont.startswith(b"+"), f"IDLE accepted ({cont.strip()!r})")
other = imaps(); other.login(USER, PW)
mid, raw = message("idle")
other.append("INBOX", None, None, raw)
other.logout()
pushed, deadline = False, time.monotonic() + TIMEOUT
try:
    while time.monotonic() < deadline:
        line = m.readline()
        if not line:
            break
        if re.match(rb"\* \d+ EXISTS", line):
            pushed = True
            break
except (socket.timeout, TimeoutError):
    pass
check(pushed, "IDLE pushed EXISTS for a new message within 10 s")
m.send(b"DONE\r\n")
done = b""
try:
    while not done.startswith(tag):
        done = m.readline()
        if not done:
            break
except (socket.timeout, TimeoutError):
    pass
check(done.startswith(tag + b" OK"), f"IDLE ended by DONE ({done.strip()!r})")
m.logout()

if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("imap smoke test passed")
PY
