#!/usr/bin/python3
"""A stand-in HTTP proxy that asks for NTLM (or Negotiate with NTLM inside)
and checks the client's answer with GSSAPI's own NTLM acceptor (gss-ntlmssp),
independently of the client's code.

Usage: ntlm-proxy.py MODE PORTFILE EVENTFILE
  MODE       ntlm | negotiate
  PORTFILE   holds the port to listen on, on 127.0.0.1
  EVENTFILE  one line per event, for the test to read

The acceptor reads the users from NTLM_USER_FILE (DOMAIN:user:password) and
must be run with LM_COMPAT_LEVEL=5 (NTLMv2 answers only). Only loopback
destinations are served; every other CONNECT is refused with 403.
"""
import base64
import os
import select
import socket
import sys
import threading

import gssapi
import gssapi.raw

NTLM_OID = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
NTLM_OID_DER = bytes.fromhex("060a2b06010401823702020a")
MAX_HEAD = 65536
IDLE_LIMIT = 30.0
LOOPBACK = ("127.0.0.1", "localhost", "[::1]", "::1")

events_lock = threading.Lock()


def event(path, text):
    with events_lock, open(path, "a") as f:
        f.write(text + "\n")


def der_read(data, at):
    """One DER element at `at`: (tag, content, next position)."""
    if at + 2 > len(data):
        raise ValueError("short DER")
    tag = data[at]
    length = data[at + 1]
    at += 2
    if length & 0x80:
        n = length & 0x7F
        if n < 1 or n > 3 or at + n > len(data):
            raise ValueError("bad DER length")
        length = int.from_bytes(data[at:at + n], "big")
        at += n
    if at + length > len(data):
        raise ValueError("DER past the end")
    return tag, data[at:at + length], at + length


def der(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([tag, n])
    elif n < 0x100:
        head = bytes([tag, 0x81, n])
    else:
        head = bytes([tag, 0x82, n >> 8, n & 0xFF])
    return head + content


def spnego_inner(token):
    """The NTLM message inside a NegTokenInit or NegTokenResp."""
    tag, content, _ = der_read(token, 0)
    if tag == 0x60:  # [APPLICATION 0] { OID, NegTokenInit }
        _, _, at = der_read(content, 0)  # the SPNEGO OID
        tag, init, _ = der_read(content, at)
        if tag != 0xA0:
            raise ValueError("not a NegTokenInit")
        _, seq, _ = der_read(init, 0)
        at = 0
        mech_token = None
        ntlm_offered = False
        while at < len(seq):
            t, item, at = der_read(seq, at)
            if t == 0xA0:
                ntlm_offered = NTLM_OID_DER in item
            if t == 0xA2:
                _, mech_token, _ = der_read(item, 0)
        if not ntlm_offered or mech_token is None:
            raise ValueError("NegTokenInit without NTLM")
        return mech_token
    if tag == 0xA1:
        _, seq, _ = der_read(content, 0)
        at = 0
        while at < len(seq):
            t, item, at = der_read(seq, at)
            if t == 0xA2:
                _, inner, _ = der_read(item, 0)
                return inner
        raise ValueError("NegTokenResp without a token")
    raise ValueError("not SPNEGO")


def spnego_challenge(ntlm_challenge):
    state = der(0xA0, bytes.fromhex("0a0101"))  # accept-incomplete
    mech = der(0xA1, NTLM_OID_DER)
    token = der(0xA2, der(0x04, ntlm_challenge))
    return der(0xA1, der(0x30, state + mech + token))


def nt_response_length(auth_message):
    # AUTHENTICATE_MESSAGE: NtChallengeResponseFields at 20 (length first).
    if len(auth_message) < 28 or auth_message[:8] != b"NTLMSSP\0":
        return -1
    return int.from_bytes(auth_message[20:22], "little")


def read_head(sock, buf):
    while b"\r\n\r\n" not in buf:
        if len(buf) > MAX_HEAD:
            return None, buf
        ready, _, _ = select.select([sock], [], [], IDLE_LIMIT)
        if not ready:
            return None, buf
        chunk = sock.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    end = buf.index(b"\r\n\r\n") + 4
    return buf[:end], buf[end:]


def relay(a, b):
    socks = [a, b]
    while True:
        ready, _, _ = select.select(socks, [], [], IDLE_LIMIT)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class Connection:
    counter = 0

    def __init__(self, sock, mode, events):
        # Numbered at the first request: a connection that sends none (the
        # fixture's probe of the port) is not counted.
        self.number = 0
        self.sock = sock
        self.mode = mode
        self.events = events
        self.context = None
        self.scheme = "NTLM" if mode == "ntlm" else "Negotiate"

    def send407(self, token=None, close=False):
        value = self.scheme + (" " + base64.b64encode(token).decode() if token else "")
        head = ("HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: " + value + "\r\n"
                "Content-Length: 0\r\n" + ("Connection: close\r\n" if close else "") + "\r\n")
        self.sock.sendall(head.encode())

    def serve(self):
        buf = b""
        try:
            while True:
                head, buf = read_head(self.sock, buf)
                if head is None:
                    return
                lines = head.decode("latin-1").split("\r\n")
                parts = lines[0].split(" ")
                if len(parts) != 3 or parts[0] != "CONNECT":
                    self.sock.sendall(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")
                    return
                if self.number == 0:
                    with events_lock:
                        Connection.counter += 1
                        self.number = Connection.counter
                target = parts[1]
                auth = None
                for line in lines[1:]:
                    if line.lower().startswith("proxy-authorization:"):
                        auth = line.split(":", 1)[1].strip()
                if self.answer(target, auth):
                    return
        finally:
            self.sock.close()

    def answer(self, target, auth):
        """Answers one request; True when the connection is done with."""
        if auth is None:
            event(self.events, "c%d challenge" % self.number)
            self.send407()
            return False
        scheme, _, b64 = auth.partition(" ")
        if scheme.lower() != self.scheme.lower():
            event(self.events, "c%d wrong-scheme %s" % (self.number, scheme))
            self.send407(close=True)
            return True
        token = base64.b64decode(b64)
        try:
            message = spnego_inner(token) if self.mode == "negotiate" else token
        except ValueError as e:
            event(self.events, "c%d bad-spnego %s" % (self.number, e))
            self.send407(close=True)
            return True
        kind = message[8] if len(message) > 8 and message[:8] == b"NTLMSSP\0" else -1
        if kind == 1:
            creds = gssapi.Credentials(usage="accept", mechs=[NTLM_OID])
            self.context = gssapi.SecurityContext(creds=creds, usage="accept")
            challenge = self.context.step(message)
            event(self.events, "c%d negotiate" % self.number)
            self.send407(spnego_challenge(challenge) if self.mode == "negotiate" else challenge)
            return False
        if kind != 3 or self.context is None:
            event(self.events, "c%d refused no-context kind=%d" % (self.number, kind))
            self.send407(close=True)
            return True
        length = nt_response_length(message)
        try:
            self.context.step(message)
            ok = self.context.complete
            who = str(self.context.initiator_name).strip("\0 ") if ok else ""
        except gssapi.exceptions.GSSError as e:
            ok = False
            who = "(%s)" % e.gen_message().replace("\n", " ")
        self.context = None
        if not ok:
            event(self.events, "c%d refused ntlen=%d %s" % (self.number, length, who))
            self.send407(close=True)
            return True
        host, _, port = target.rpartition(":")
        if host not in LOOPBACK:
            event(self.events, "c%d forbidden %s" % (self.number, target))
            self.sock.sendall(b"HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n")
            return True
        event(self.events, "c%d accepted ntlen=%d user=%s" % (self.number, length, who))
        try:
            out = socket.create_connection((host.strip("[]"), int(port)), timeout=IDLE_LIMIT)
        except OSError:
            self.sock.sendall(b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n")
            return True
        self.sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        relay(self.sock, out)
        out.close()
        return True


def main():
    mode, events = sys.argv[1], sys.argv[3]
    with open(sys.argv[2]) as f:
        port = int(f.read().strip())
    if os.environ.get("LM_COMPAT_LEVEL") != "5" or not os.environ.get("NTLM_USER_FILE"):
        sys.exit("run with LM_COMPAT_LEVEL=5 and NTLM_USER_FILE set")
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=Connection(sock, mode, events).serve, daemon=True).start()


if __name__ == "__main__":
    main()
