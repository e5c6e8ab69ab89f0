#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A CONNECT proxy for the tunnel tests that demands NTLM and checks the caller's
AUTHENTICATE message against the NTLMv1 example of MS-NLMP (password "Password",
server challenge 0123456789abcdef), then relays the connection to its target.

    ntlm_proxy.py PORT_FILE LOG_FILE [BEHAVIOUR,...]

It listens on an ephemeral loopback port and writes the number to PORT_FILE. The
n-th connection gets the n-th behaviour of the list (the last one repeats):
  ntlm            the NTLM exchange, checked, then the relay
  garbage         a reply that is no HTTP at all
  close           half a status line, then the end of the stream
  endless         a status line and a header line that never ends
  challenge-N     a challenge message of N bytes (N = 0, 7, 1000, ...)
Every step is written to LOG_FILE, one line each.
"""
import base64
import socket
import struct
import sys
import threading

CHALLENGE = bytes.fromhex("0123456789abcdef")
LM_RESPONSE = bytes.fromhex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13")
NT_RESPONSE = bytes.fromhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94")

log_lock = threading.Lock()


def log(line):
    with log_lock:
        with open(sys.argv[2], "a") as f:
            f.write(line + "\n")


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        byte = conn.recv(1)
        if not byte:
            return None
        data += byte
    return data.decode("latin-1")


def header(request, name):
    for line in request.split("\r\n")[1:]:
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return None


def ntlm_message(request, expected_type):
    value = header(request, "Proxy-Authorization") or ""
    if not value.startswith("NTLM "):
        raise ValueError("no NTLM authorization")
    message = base64.b64decode(value[5:])
    if message[:8] != b"NTLMSSP\0" or struct.unpack("<I", message[8:12])[0] != expected_type:
        raise ValueError("not an NTLM message of type %d" % expected_type)
    return message


def field(message, at):
    length, _, offset = struct.unpack("<HHI", message[at:at + 8])
    return message[offset:offset + length]


def challenge_message(size=None):
    if size is None:
        message = b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 48)
        message += struct.pack("<I", 0x00008201) + CHALLENGE + b"\0" * 8 + struct.pack("<HHI", 0, 0, 48)
        size = len(message)
    else:
        message = (b"NTLMSSP\0" + struct.pack("<I", 2) + b"\0" * 12 + CHALLENGE)[:size]
        message += b"\0" * (size - len(message))
    return base64.b64encode(message).decode()


def authenticate(conn):
    first = read_request(conn)
    if first is None:
        return None
    ntlm_message(first, 1)
    log("negotiate received: " + first.split("\r\n")[0])
    body = b"<html>NTLM required</html>"
    conn.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\n"
                  "Proxy-Authenticate: NTLM " + challenge_message() + "\r\n"
                  "Content-Length: %d\r\n\r\n" % len(body)).encode() + body)
    second = read_request(conn)
    if second is None:
        return None
    message = ntlm_message(second, 3)
    user = field(message, 36).decode("utf-16-le")
    domain = field(message, 28).decode("utf-16-le")
    host = field(message, 44).decode("utf-16-le")
    if field(message, 12) != LM_RESPONSE or field(message, 20) != NT_RESPONSE:
        log("NTLM responses wrong for %s\\%s on %s" % (domain, user, host))
        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
        return None
    log("NTLM responses right for %s\\%s on %s" % (domain, user, host))
    return second.split("\r\n")[0]


def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(conn, behaviour):
    try:
        if behaviour == "ntlm":
            line = authenticate(conn)
            if line is None:
                return
            host, port = line.split(" ")[1].rsplit(":", 1)
            target = socket.create_connection((host.strip("[]"), int(port)))
            log("tunnel to %s:%s" % (host, port))
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            back = threading.Thread(target=relay, args=(target, conn), daemon=True)
            back.start()
            relay(conn, target)
            back.join()
            return
        read_request(conn)
        log("hostile " + behaviour)
        if behaviour == "garbage":
            conn.sendall(b"\x16\x03\x01 garbage \xff\xfe\r\n\r\n")
        elif behaviour == "close":
            conn.sendall(b"HTTP/1.0 20")
        elif behaviour == "endless":
            conn.sendall(b"HTTP/1.0 200 OK\r\nX-Pad: " + b"a" * 4000)
        elif behaviour.startswith("challenge-"):
            size = int(behaviour.split("-", 1)[1])
            conn.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\n"
                          "Proxy-Authenticate: NTLM " + challenge_message(size) + "\r\n"
                          "Content-Length: 0\r\n\r\n").encode())
            conn.settimeout(10)
            read_request(conn)
    except (OSError, ValueError) as e:
        log("connection failed: %s" % e)
    finally:
        conn.close()


def main():
    behaviours = sys.argv[3].split(",") if len(sys.argv) > 3 else ["ntlm"]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    n = 0
    while True:
        conn, _ = server.accept()
        behaviour = behaviours[min(n, len(behaviours) - 1)]
        n += 1
        log("connection %d: %s" % (n, behaviour))
        threading.Thread(target=serve, args=(conn, behaviour), daemon=True).start()


if __name__ == "__main__":
    main()
