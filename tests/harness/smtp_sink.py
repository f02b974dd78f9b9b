#!/usr/bin/python3
"""Loopback SMTP submission server for tests (Debian python3-aiosmtpd 1.4.3, stdlib otherwise).

Listens on 127.0.0.1 with three ephemeral ports:
  starttls : STARTTLS offered; AUTH PLAIN/LOGIN only after STARTTLS   ("starttls" accounts)
  tls      : implicit TLS from the first byte; AUTH PLAIN/LOGIN         ("ssl" accounts)
  plain    : no TLS at all; AUTH allowed in clear                       ("none" accounts)
Users and passwords are the Dovecot ones (its passwd-file, {PLAIN}); MAIL needs AUTH.

Recipients: an address of a test user is delivered into that user's Maildir by dovecot-lda,
so it shows up over IMAP.  An unknown address in a test user's domain gets 550 (so tests can
provoke a refused recipient).  Any other address is accepted and only recorded, the way an
authenticated submission server relays to the outside world (prospects live there).

Every accepted message is saved as DIR/sent/NNNN.eml (raw bytes as received) and then
DIR/sent/NNNN.json (envelope, AUTH user, listener, TLS, delivered/relayed recipients).  Both
are written atomically and the .json comes last, after delivery: the client has its 250 by
the time both exist.  Writes DIR/smtp.env (ports, pid) once listening.  Stops on SIGTERM.

Usage: /usr/bin/python3 smtp_sink.py DIR [--no-auth-required]
"""
import asyncio, itertools, json, logging, os, signal, ssl, subprocess, sys, warnings
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# 1.4.3 warns about its own internal use of Session.login_data, and about AUTH without TLS on
# the deliberate no-TLS port; neither matters here.
warnings.filterwarnings("ignore", message="Session.login_data is deprecated")
warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
logging.getLogger("mail.log").setLevel(logging.ERROR)

D = os.path.realpath(sys.argv[1])
AUTH_REQUIRED = "--no-auth-required" not in sys.argv
LDA = "/usr/lib/dovecot/dovecot-lda"
LDA_TIMEOUT = 30

USERS = {}
with open(os.path.join(D, "passwd")) as f:
    for line in f:
        if line.strip():
            user, pw = line.split(":")[:2]
            USERS[user.lower()] = pw.removeprefix("{PLAIN}")
LOCAL_DOMAINS = {u.rsplit("@", 1)[1] for u in USERS if "@" in u}

SENT = os.path.join(D, "sent")
os.makedirs(SENT, exist_ok=True)
counter = itertools.count(sum(1 for n in os.listdir(SENT) if n.endswith(".json")) + 1)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = False
    if isinstance(auth_data, LoginPassword):
        try:
            login = auth_data.login.decode().lower()
            ok = login in USERS and USERS[login] == auth_data.password.decode()
        except UnicodeDecodeError:
            ok = False
    return AuthResult(success=ok, handled=False, auth_data=auth_data)   # handled=False -> 535 on failure


def deliver(rcpt, mail_from, data):
    try:
        r = subprocess.run([LDA, "-c", os.path.join(D, "dovecot.conf"), "-d", rcpt, "-f", mail_from or "<>"],
                           input=data, capture_output=True, timeout=LDA_TIMEOUT)
    except subprocess.TimeoutExpired:
        return -1, f"dovecot-lda timed out after {LDA_TIMEOUT} s"
    return r.returncode, r.stderr.decode(errors="replace").strip()


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Handler:
    def __init__(self, listener):
        self.listener = listener

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        addr = address.lower()
        domain = addr.rsplit("@", 1)[-1]
        if addr not in USERS and domain in LOCAL_DOMAINS:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        n = next(counter)
        data = envelope.original_content   # raw bytes, as sent (dot-unstuffed)
        loop = asyncio.get_running_loop()
        delivered, relayed, status = [], [], "250 2.0.0 Message accepted for delivery"
        for rcpt in envelope.rcpt_tos:
            if rcpt.lower() not in USERS:
                relayed.append(rcpt)
                continue
            rc, err = await loop.run_in_executor(None, deliver, rcpt.lower(), envelope.mail_from, data)
            if rc != 0:
                print(f"dovecot-lda failed for {rcpt}: rc={rc} {err}", file=sys.stderr, flush=True)
                status = "451 4.3.0 Local delivery failed"
                break
            delivered.append(rcpt)
        ssl_obj = server.transport.get_extra_info("ssl_object") if server.transport else None
        record = {
            "mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
            "delivered": delivered, "relayed": relayed, "status": status,
            "auth_user": session.auth_data.login.decode() if session.auth_data else None,
            "listener": self.listener,
            "port": server.transport.get_extra_info("sockname")[1] if server.transport else None,
            "tls": ssl_obj is not None or getattr(server, "_tls_protocol", None) is not None,
        }
        base = os.path.join(SENT, f"{n:04d}")
        write_atomic(base + ".eml", data)
        write_atomic(base + ".json", json.dumps(record).encode())
        return status


def server_ctx():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(D, "tls", "server.pem"), os.path.join(D, "tls", "server.key"))
    return ctx


async def main():
    loop = asyncio.get_running_loop()
    common = dict(authenticator=authenticator, auth_required=AUTH_REQUIRED,
                  hostname="localhost", ident="tarvelo-test-smtp", enable_SMTPUTF8=True,
                  data_size_limit=50 * 1024 * 1024)
    tls_ctx = server_ctx()
    factories = {
        # auth_require_tls defaults to True: AUTH is refused (538) until STARTTLS is done
        "starttls": (lambda: SMTP(Handler("starttls"), tls_context=tls_ctx, require_starttls=True, **common), None),
        # In 1.4.3 an implicit-TLS listener never sets _tls_protocol, so with the default
        # auth_require_tls=True it would neither advertise nor accept AUTH -> set False.
        "tls": (lambda: SMTP(Handler("tls"), auth_require_tls=False, **common), tls_ctx),
        "plain": (lambda: SMTP(Handler("plain"), auth_require_tls=False, **common), None),
    }
    # aiosmtpd's Controller cannot bind port 0: bind our own servers and read the ports back.
    servers, ports = [], {}
    for name, (factory, ctx) in factories.items():
        srv = await loop.create_server(factory, host="127.0.0.1", port=0, ssl=ctx)
        servers.append(srv)
        ports[name] = srv.sockets[0].getsockname()[1]
    env = (f"SMTP_PID={os.getpid()}\nSMTP_STARTTLS_PORT={ports['starttls']}\n"
           f"SMTP_TLS_PORT={ports['tls']}\nSMTP_PLAIN_PORT={ports['plain']}\nSMTP_SENT_DIR={SENT}\n")
    write_atomic(os.path.join(D, "smtp.env"), env.encode())
    print(f"smtp sink pid {os.getpid()} listening {ports}", flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for s in servers:
        s.close()
        await s.wait_closed()


asyncio.run(main())
