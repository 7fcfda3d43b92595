#!/usr/bin/python3
"""A gateway that breaks the gRPC protocol on purpose, for the client's tests.

It speaks HTTP/2 over mutual TLS on a Unix socket, as the box's gateway does,
and answers every method path the same way, chosen by --mode:

  no-status          a message, then trailers without grpc-status
  headers-only       HTTP 200 and content-type application/grpc, END_STREAM on
                     the HEADERS frame, no grpc-status
  status-192, status--64, status-99
                     trailers whose grpc-status is that number
  status-garbage     trailers whose grpc-status is not a number
  two-messages       two messages in one answer, then grpc-status 0
  stream-shaped      a message, another one shortly after, and the stream
                     left open (as a server stream would be)
  gzip-bomb          one message compressed with gzip (grpc-encoding: gzip,
                     compressed flag set) that inflates to 512 MiB of zeros
  oversized          one message whose prefix declares 400 MiB, then the
                     400 MiB, as fast as the client's flow control allows
  describe-request   no answer but FailedPrecondition, whose message tells how
                     the request came: "grpc-encoding=NAME compressed=0|1"
  http-400, http-403 an HTTP answer with that :status and no gRPC in it, as a
                     proxy that refuses the client's certificate gives

and these break it before any call, at the connection:

  no-alpn            mutual TLS without ALPN (no "h2"), then silence
  garbage-after-tls  mutual TLS with ALPN "h2", then bytes that are not HTTP/2
  http1-plain        no TLS: "HTTP/1.1 400 Bad Request" to whatever comes

Usage: hostile_gateway.py --listen unix:PATH --cert FILE --key FILE
                          --client-ca FILE --mode MODE
"""
import argparse
import os
import socket
import ssl
import struct
import sys
import threading
import time
import zlib

import h2.config
import h2.connection
import h2.events
import h2.exceptions

MODES = ("no-status", "headers-only", "status-192", "status--64", "status-99",
         "status-garbage", "two-messages", "stream-shaped", "gzip-bomb", "oversized",
         "describe-request", "http-400", "http-403", "no-alpn", "garbage-after-tls",
         "http1-plain")

GARBAGE = b"this is not HTTP/2, " * 4

ZEROS = bytes(1 << 20)

BOMB_SIZE = 512 << 20

OVERSIZED = 400 << 20


def message(payload=b"", compressed=False):
    return struct.pack(">BI", 1 if compressed else 0, len(payload)) + payload


def gzip_bomb():
    """BOMB_SIZE zeros gzipped, made a MiB at a time."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    parts = [packer.compress(zeros) for _ in range(BOMB_SIZE // len(zeros))]
    parts.append(packer.flush())
    return b"".join(parts)


RESPONSE_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]


class Connection:
    def __init__(self, sock, mode, bomb):
        self.sock = sock
        self.mode = mode
        self.bomb = bomb
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.pending = {}  # stream id -> chunks (memoryview) waiting for the flow-control window
        self.trailers = {}  # stream id -> trailers sent once pending is empty
        self.encoding = {}  # stream id -> the request's grpc-encoding
        self.received = {}  # stream id -> the request's bytes

    def flush(self):
        out = self.h2.data_to_send()
        if out:
            self.sock.sendall(out)

    def send_data(self, stream_id, data, trailers=None):
        chunks = self.pending.setdefault(stream_id, [])
        if data:
            chunks.append(memoryview(data))
        if trailers is not None:
            self.trailers[stream_id] = trailers
        self.pump()

    def pump(self):
        for stream_id in list(self.pending):
            chunks = self.pending[stream_id]
            try:
                while chunks:
                    window = min(self.h2.local_flow_control_window(stream_id),
                                 self.h2.max_outbound_frame_size)
                    if window <= 0:
                        break
                    piece = chunks[0][:window]
                    self.h2.send_data(stream_id, piece.tobytes())
                    chunks[0] = chunks[0][len(piece):]
                    if not chunks[0]:
                        chunks.pop(0)
                    self.flush()
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                self.pending.pop(stream_id, None)
                self.trailers.pop(stream_id, None)
                continue
            if not chunks:
                del self.pending[stream_id]
                trailers = self.trailers.pop(stream_id, None)
                if trailers is not None:
                    self.h2.send_headers(stream_id, trailers, end_stream=True)
        self.flush()

    def answer(self, stream_id):
        mode = self.mode
        if mode == "headers-only":
            self.h2.send_headers(stream_id, RESPONSE_HEADERS, end_stream=True)
            self.flush()
            return
        if mode.startswith("http-"):
            self.h2.send_headers(stream_id, [(":status", mode[len("http-"):]),
                                             ("content-type", "text/html")])
            self.h2.send_data(stream_id, b"<html>refused</html>", end_stream=True)
            self.flush()
            return
        self.h2.send_headers(stream_id, RESPONSE_HEADERS + (
            [("grpc-encoding", "gzip")] if mode == "gzip-bomb" else []))
        self.flush()
        ok = [("grpc-status", "0")]
        if mode == "describe-request":
            data = self.received.pop(stream_id, b"")
            compressed = data[:1] == b"\x01"
            note = "grpc-encoding=%s compressed=%d" % (self.encoding.pop(stream_id, "none"), compressed)
            self.send_data(stream_id, b"", [("grpc-status", "9"), ("grpc-message", note)])
        elif mode == "no-status":
            self.send_data(stream_id, message(), [("x-hostile", "no grpc-status")])
        elif mode.startswith("status-"):
            code = mode[len("status-"):]
            if code == "garbage":
                code = "weird\x01"
            self.send_data(stream_id, b"", [("grpc-status", code), ("grpc-message", "weird")])
        elif mode == "two-messages":
            self.send_data(stream_id, message() + message(), ok)
        elif mode == "stream-shaped":
            self.send_data(stream_id, message())
            time.sleep(0.05)
            self.send_data(stream_id, message())  # and never an end
        elif mode == "gzip-bomb":
            self.send_data(stream_id, message(self.bomb, compressed=True), ok)
        elif mode == "oversized":
            # The prefix, then the body in pieces of one zero-filled buffer:
            # nothing of the 400 MiB is held here but a MiB.
            self.send_data(stream_id, struct.pack(">BI", 0, OVERSIZED))
            for _ in range(OVERSIZED // len(ZEROS)):
                self.send_data(stream_id, ZEROS)
            self.trailers[stream_id] = ok
            self.pump()

    def run(self):
        self.h2.initiate_connection()
        self.flush()
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            for event in self.h2.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    self.encoding[event.stream_id] = dict(event.headers).get("grpc-encoding", "none")
                elif isinstance(event, h2.events.DataReceived):
                    self.received[event.stream_id] = self.received.get(event.stream_id, b"") + event.data
                    self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    self.answer(event.stream_id)
                elif isinstance(event, h2.events.StreamReset):
                    self.pending.pop(event.stream_id, None)
                    self.trailers.pop(event.stream_id, None)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    self.flush()
                    return
            self.pump()


def drain(sock):
    """Reads until the client goes."""
    while sock.recv(65536):
        pass


def serve(tls, conn, mode, bomb):
    try:
        if mode == "http1-plain":
            conn.settimeout(10)
            if conn.recv(65536):
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
            return
        with tls.wrap_socket(conn, server_side=True) as sock:
            if mode == "no-alpn":
                drain(sock)
                return
            if sock.selected_alpn_protocol() != "h2":
                return
            if mode == "garbage-after-tls":
                sock.sendall(GARBAGE)
                drain(sock)
                return
            Connection(sock, mode, bomb).run()
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass  # a probe, a client gone, or one that gave up on the answer
    finally:
        conn.close()


def watch_parent():
    """Ends the process once the test that started it is gone."""
    parent = os.getppid()
    # Already orphaned (the test ended while this started up): nothing to wait for.
    while os.getppid() == parent and parent != 1:
        time.sleep(0.2)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-ca", required=True)
    parser.add_argument("--mode", required=True, choices=MODES)
    args = parser.parse_args()
    if not args.listen.startswith("unix:"):
        sys.exit("--listen takes unix:PATH")
    path = args.listen[len("unix:"):]

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    tls.load_verify_locations(args.client_ca)
    tls.verify_mode = ssl.CERT_REQUIRED
    if args.mode != "no-alpn":
        tls.set_alpn_protocols(["h2"])
    threading.Thread(target=watch_parent, daemon=True).start()
    bomb = gzip_bomb() if args.mode == "gzip-bomb" else b""

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener.bind(path)
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(tls, conn, args.mode, bomb), daemon=True).start()


if __name__ == "__main__":
    main()
