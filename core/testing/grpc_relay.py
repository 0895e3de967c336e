#!/usr/bin/python3
"""A gRPC server (Debian's python3-grpcio) in front of a TCP server: every call
of <service>/Tun or <service>/TunMulti opens a connection to the target and
relays the bytes of field 1 of the call's messages to it, and what comes back
as messages of the call. The end of the call's requests ends the relay's
sending direction. For the interop tests of the "grpc" transport.

    grpc_relay.py --service NAME --target PORT --plain PORT [--tls PORT --cert F --key F]
                  [--listen ADDRESS]"""

import argparse
import socket
import sys
import threading
from concurrent import futures

import grpc


def varint(buf, i):
    v = shift = 0
    while True:
        b = buf[i]
        i += 1
        v |= (b & 0x7F) << shift
        if not b & 0x80:
            return v, i
        shift += 7


def put_varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def decode(msg):
    """Every field 1 of one message, in order."""
    out, i = [], 0
    while i < len(msg):
        key, i = varint(msg, i)
        kind = key & 7
        if kind == 0:
            _, i = varint(msg, i)
        elif kind == 1:
            i += 8
        elif kind == 5:
            i += 4
        elif kind == 2:
            n, i = varint(msg, i)
            if key >> 3 == 1:
                out.append(msg[i:i + n])
            i += n
        else:
            raise ValueError("wire type %d" % kind)
    return out


def encode(chunks):
    return b"".join(b"\x0a" + put_varint(len(c)) + c for c in chunks)


def relay(host, target):
    def call(requests, context):
        s = socket.create_connection((host, target))

        def up():
            try:
                for chunks in requests:
                    for c in chunks:
                        s.sendall(c)
            except Exception:  # the call was cancelled; the socket goes with it
                pass
            finally:
                try:
                    s.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        t = threading.Thread(target=up, daemon=True)
        t.start()
        try:
            while True:
                d = s.recv(65536)
                if not d:
                    break
                yield [d]
        finally:
            s.close()
    return call


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--service", required=True)
    p.add_argument("--target", type=int, required=True)
    p.add_argument("--plain", type=int, required=True)
    p.add_argument("--tls", type=int)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--listen", default="127.0.0.1")
    a = p.parse_args()
    handler = grpc.stream_stream_rpc_method_handler(
        relay(a.listen, a.target), request_deserializer=decode, response_serializer=encode)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=64))
    server.add_generic_rpc_handlers(
        (grpc.method_handlers_generic_handler(a.service, {"Tun": handler, "TunMulti": handler}),))
    server.add_insecure_port("%s:%d" % (a.listen, a.plain))
    if a.tls:
        with open(a.key, "rb") as k, open(a.cert, "rb") as c:
            creds = grpc.ssl_server_credentials([(k.read(), c.read())])
        server.add_secure_port("%s:%d" % (a.listen, a.tls), creds)
    server.start()
    print("grpc relay on", a.plain, a.tls, "to", a.target, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    sys.exit(main())
