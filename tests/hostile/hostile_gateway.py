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
  late-status        a well-formed answer: a message, then grpc-status 0 a
                     second later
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

and one that fuzzes the client's answer path:

  random             each stream gets an answer of random shape, drawn from a
                     PRNG seeded with the request's x-fuzz-seed header (or
                     --seed and a count of streams): status and content-type
                     right, wrong or missing, extra headers (-bin, control
                     characters, invalid UTF-8, long values), zero or more
                     messages with random flag bytes and declared lengths
                     split at random across DATA frames, trailers with a
                     right, wrong, odd or missing grpc-status and grpc-message,
                     or RST_STREAM, GOAWAY, a closed connection, silence.
                     With --log FILE, each answer is described by a JSON line
                     written before its end is sent (see RandomAnswer.record).

Usage: hostile_gateway.py --listen unix:PATH --cert FILE --key FILE
                          --client-ca FILE --mode MODE [--seed N] [--log FILE]
"""
import argparse
import base64
import json
import os
import random
import re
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
         "status-garbage", "two-messages", "stream-shaped", "late-status", "gzip-bomb", "oversized",
         "describe-request", "http-400", "http-403", "no-alpn", "garbage-after-tls",
         "http1-plain", "random")

GARBAGE = b"this is not HTTP/2, " * 4

ZEROS = bytes(1 << 20)

# How long late-status holds the status back, in seconds.
LATE_STATUS = 1.0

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


class CloseConnection(Exception):
    """Ends the connection at once: no GOAWAY, no end of any stream."""


def varint(n):
    out = b""
    while True:
        low, n = n & 0x7F, n >> 7
        out += bytes([low | (0x80 if n else 0)])
        if not n:
            return out


def frames(body):
    """The messages a reader of the gRPC framing finds in body, as (flag,
    payload) pairs; whether they cover it exactly; the index of the first
    prefix whose flag byte is neither 0 nor 1 (None if none), whole message
    or not."""
    found, bad = [], None
    while len(body) >= 5:
        flag, size = struct.unpack(">BI", body[:5])
        if flag not in (0, 1) and bad is None:
            bad = len(found)
        if len(body) - 5 < size:
            return found, False, bad
        found.append((flag, body[5:5 + size]))
        body = body[5 + size:]
    return found, not body, bad


def reads_as_zero(status):
    """Whether gRPC reads this grpc-status as 0: a decimal number, with
    ASCII blanks around it and a sign allowed."""
    return re.fullmatch(r"[+-]?0+", status.strip(" \t\n\v\f\r")) is not None


class RandomAnswer:
    """One answer of random shape, drawn from a PRNG with a given seed: plan()
    draws it whole, send() writes it on a stream."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.seed = seed

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, weighted):
        """One of [(weight, value), ...]."""
        total = sum(w for w, _ in weighted)
        at = self.rng.random() * total
        for w, v in weighted:
            at -= w
            if at < 0:
                return v
        return weighted[-1][1]

    def some_bytes(self, n):
        return bytes(self.rng.getrandbits(8) for _ in range(n))

    def text(self):
        rng = self.rng
        return self.pick([
            (2, lambda: b"plain words"),
            (1, lambda: b""),
            (2, lambda: bytes(rng.randrange(32) for _ in range(rng.randrange(1, 6))) +
             b"\x1b]0;title\x07\x1b[31mred\x7f\x9b"),
            (2, lambda: b"bad \xff\xfe\xc3( utf-8 " + self.some_bytes(4)),
            (1, lambda: "caf\u00e9 \u2713 \u202e".encode()),
            (1, lambda: b"x" * rng.choice([100, 1000, 4000, 7000])),
            (1, lambda: self.some_bytes(rng.randrange(1, 40))),
            (2, lambda: rng.choice([b"caf%C3%A9 %E2%9C%93", b"%", b"%zz", b"%E2%9C", b"%00%1b[31m%07",
                                    b"%FF%FE", b"100%", b"%41%42%43"])),
        ])()

    def extra_headers(self, most):
        rng = self.rng
        out = []
        for _ in range(rng.randrange(most + 1)):
            name = self.pick([
                (4, b"x-fuzz"),
                (3, b"x-fuzz-bin"),
                (1, b"x-" + bytes(rng.choice(b"abcdefghij-_.") for _ in range(rng.randrange(1, 12)))),
                (1, b"X-Upper"),
                (1, b"grpc-encoding"),
                (1, b"grpc-accept-encoding"),
                (1, b"content-length"),
                (1, b"connection"),
                (1, b"te"),
                (1, b""),
                (1, b"bad name\x01"),
                (1, b":path"),
            ])
            if name.endswith(b"-bin") and self.chance(0.7):
                value = base64.b64encode(self.some_bytes(rng.randrange(0, 64)))
                if self.chance(0.5):
                    value = value.rstrip(b"=")
            elif name == b"grpc-encoding":
                value = rng.choice([b"identity", b"gzip", b"deflate", b"snappy", b"", b"\xff"])
            else:
                value = self.text()
            out.append((name, value))
        return out

    def payload(self):
        rng = self.rng

        def string_field(data):
            return b"\x0a" + varint(len(data)) + data

        return self.pick([
            (3, lambda: b""),
            (5, lambda: string_field(b"hello " * rng.randrange(1, 4))),
            (2, lambda: string_field(b"bad \xff utf-8")),
            (2, lambda: self.some_bytes(rng.randrange(1, 40))),
            (1, lambda: b"\xf8\x07\x01"),  # field 127, an unknown varint
            (1, lambda: b"\x08\x01"),  # field 1 with a varint's wire type
            (1, lambda: string_field(b"a" * rng.randrange(2000, 8000))),
            (1, lambda: b"\x0a\xff\xff\xff\xff\x0f"),  # a length beyond the end
        ])()

    def plan(self):
        rng = self.rng
        plan = {"when": "request-headers" if self.chance(0.15) else "request-end"}
        plan["delay"] = rng.choice([0] * 8 + [0.005, 0.03])
        # How the stream ends.
        end = self.pick([(60, "trailers"), (8, "trailers-only"), (5, "data-end"), (10, "rst"),
                         (5, "goaway"), (5, "close"), (3, "open")])
        plan["end"] = end
        status = self.pick([(12, "200"), (1, "500"), (1, "404"), (1, "204"), (1, None), (1, "abc")])
        content_type = self.pick([(12, "application/grpc"), (1, "application/grpc+proto"),
                                  (1, "text/html"), (1, ""), (1, None)])
        head = []
        if status is not None:
            head.append((b":status", status.encode()))
        if content_type is not None:
            head.append((b"content-type", content_type.encode()))
        head += self.extra_headers(3)
        if not head:
            head = [(b"x-fuzz", b"no status")]  # h2 cannot send an empty block
        plan["http_status"] = status
        plan["headers"] = head if end == "trailers-only" or self.chance(0.92) else None
        # The messages, as bytes on the wire.
        body = b""
        if plan["headers"] is not None and end != "trailers-only":
            count = self.pick([(20, 0), (55, 1), (15, 2), (10, rng.randrange(3, 6))])
            for _ in range(count):
                flag = self.pick([(24, 0), (2, 1), (1, rng.choice([2, 0x80, 0xFF]))])
                data = self.payload()
                size = len(data)
                if self.chance(0.12):
                    size = self.pick([(3, max(0, size - rng.randrange(1, 8))),
                                      (3, size + rng.choice([1, 7, 100, 70000])),
                                      (1, 5 << 20), (1, 0xFFFFFFFF)])
                body += struct.pack(">BI", flag, size) + data
            if self.chance(0.04):
                body += self.some_bytes(rng.randrange(1, 5))  # a piece of a prefix
        plan["body"] = body
        # Cut into DATA frames at random places.
        cuts = sorted(rng.randrange(len(body) + 1) for _ in range(rng.randrange(0, 5)))
        pieces, at = [], 0
        for cut in cuts + [len(body)]:
            pieces.append(body[at:cut])
            at = cut
        plan["pieces"] = [p for p in pieces if p or self.chance(0.3)]
        plan["pad"] = self.chance(0.1)
        plan["pause"] = self.chance(0.1)
        # The trailers.
        statuses = self.pick([
            (60, ["0"]),
            (20, [str(rng.randrange(1, 17))]),
            (10, [rng.choice(["17", "192", "-64", "99", "4294967296", "-2147483649", "255"])]),
            (10, [rng.choice(["", "abc", " 0", "0 ", "00", "+0", "0x0", "\u0660", "0\x00", "1e0"])]),
            (10, []),
            (5, rng.choice([["0", "13"], ["13", "0"], ["0", "0"]])),
        ])
        trailers = [(b"grpc-status", v.encode()) for v in statuses]
        if self.chance(0.7):
            trailers.append((b"grpc-message", self.text()))
        trailers += self.extra_headers(2)
        if not trailers:
            trailers = [(b"x-fuzz", b"no status")]  # h2 cannot send an empty block
        if end == "trailers-only":
            trailers = head + trailers
        elif self.chance(0.03):
            trailers.append((b":status", b"200"))
        rng.shuffle(trailers)
        # In the order they go on the wire.
        plan["grpc_status"] = [v.decode() for k, v in trailers if k == b"grpc-status"]
        plan["trailers"] = trailers
        plan["rst_code"] = self.pick([(3, rng.randrange(0, 14)), (1, rng.getrandbits(32))])
        plan["goaway"] = (self.pick([(3, 0), (1, rng.randrange(1, 14)), (1, rng.getrandbits(32))]),
                          rng.choice([0, 1, None, 2 ** 31 - 1]))
        plan["after"] = self.pick([(85, None), (10, "goaway"), (5, "close")])
        return plan

    @staticmethod
    def record(plan, seed, path):
        """What a client may report of this answer: ok_unary (a unary call may
        end OK: grpc-status "0" in trailers that ended the stream, the body
        one whole message) and ok_stream (the same with any number of
        messages), and the whole messages' payloads in hex. Of two
        grpc-status fields, gRPC reads the last (see reads_as_zero).

        Two things gRPC 1.51 does that no client on it can see: a piece after
        the last whole message (framing_exact false) is dropped without an
        error, the call ending with the trailers' status; and at a prefix
        whose flag byte is neither 0 nor 1 (bad_flag_at: its index, or null)
        it hands over an empty message, drops what it had buffered, and again
        ends with the trailers' status."""
        found, exact, bad = frames(plan["body"])
        ended = plan["end"] in ("trailers", "trailers-only")
        status = plan["grpc_status"]
        ok_stream = bool(ended and status and reads_as_zero(status[-1]) and bad is None)
        return {"seed": seed, "path": path, "end": plan["end"], "after": plan["after"],
                "http_status": plan["http_status"], "grpc_status": plan["grpc_status"],
                "framing_exact": exact, "flags": [flag for flag, _ in found], "bad_flag_at": bad,
                "messages": [data.hex() for _, data in found],
                "ok_stream": ok_stream, "ok_unary": ok_stream and len(found) == 1}

    def send(self, conn, stream_id, plan):
        h2c = conn.h2
        if plan["headers"] is not None and plan["end"] != "trailers-only":
            h2c.send_headers(stream_id, plan["headers"])
            conn.flush()
            for piece in plan["pieces"]:
                pad = self.rng.randrange(0, 16) if plan["pad"] else None
                h2c.send_data(stream_id, piece, pad_length=pad)
                conn.flush()
                if plan["pause"]:
                    time.sleep(0.002)
        end = plan["end"]
        if end in ("trailers", "trailers-only"):
            h2c.send_headers(stream_id, plan["trailers"], end_stream=True)
        elif end == "data-end":
            h2c.send_data(stream_id, b"", end_stream=True)
        elif end == "rst":
            h2c.reset_stream(stream_id, error_code=plan["rst_code"])
        elif end == "goaway":
            code, last = plan["goaway"]
            h2c.close_connection(error_code=code, last_stream_id=stream_id if last is None else last)
        elif end == "close":
            conn.flush()
            raise CloseConnection()
        conn.flush()
        if end in ("trailers", "trailers-only") and plan["after"]:
            if plan["after"] == "close":
                raise CloseConnection()
            h2c.close_connection(error_code=0, last_stream_id=stream_id)
            conn.flush()


class Connection:
    def __init__(self, sock, mode, bomb, fuzz=None):
        self.sock = sock
        self.mode = mode
        self.bomb = bomb
        self.fuzz = fuzz  # the random mode's Fuzz
        # The random mode sends headers that HTTP/2 forbids.
        strict = mode != "random"
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                      validate_outbound_headers=strict,
                                      normalize_outbound_headers=strict))
        self.requests = {}  # stream id -> the request's headers and its seed, in the random mode
        self.answered = set()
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

    def answer_random(self, stream_id, when):
        if stream_id in self.answered:
            return
        headers = self.requests.get(stream_id, {})
        if "seed" not in headers:
            headers["seed"] = self.fuzz.seed_of(headers.get("x-fuzz-seed"))
        seed = headers["seed"]
        answer = RandomAnswer(seed)
        plan = answer.plan()
        if plan["when"] != when and when != "request-end":
            return
        self.answered.add(stream_id)
        self.fuzz.log(RandomAnswer.record(plan, seed, headers.get(":path", "")))
        if plan["delay"]:
            time.sleep(plan["delay"])
        try:
            answer.send(self, stream_id, plan)
        except h2.exceptions.StreamClosedError:
            pass  # the client gave up on it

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
        elif mode == "late-status":
            self.send_data(stream_id, message())
            time.sleep(LATE_STATUS)
            self.send_data(stream_id, b"", ok)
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
                    if self.fuzz:
                        self.requests[event.stream_id] = dict(event.headers)
                        self.answer_random(event.stream_id, "request-headers")
                elif isinstance(event, h2.events.DataReceived):
                    if self.fuzz:
                        try:
                            self.h2.acknowledge_received_data(event.flow_controlled_length,
                                                              event.stream_id)
                        except h2.exceptions.StreamClosedError:
                            pass
                        continue
                    self.received[event.stream_id] = self.received.get(event.stream_id, b"") + event.data
                    self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    if self.fuzz:
                        self.answer_random(event.stream_id, "request-end")
                        continue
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


class Fuzz:
    """The random mode's seeds and log, shared by the connections."""

    def __init__(self, seed, log_path):
        self.seed = seed
        self.count = 0
        self.lock = threading.Lock()
        self.log_path = log_path

    def seed_of(self, header):
        """The request's x-fuzz-seed, or the next of --seed's sequence."""
        if header is not None:
            try:
                return int(header)
            except ValueError:
                pass
        with self.lock:
            self.count += 1
            return self.seed * 1000003 + self.count

    def log(self, record):
        if not self.log_path:
            return
        line = json.dumps(record, sort_keys=True) + "\n"
        with self.lock, open(self.log_path, "a") as out:
            out.write(line)


def serve(tls, conn, mode, bomb, fuzz):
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
            Connection(sock, mode, bomb, fuzz).run()
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError, CloseConnection):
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
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--log")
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
    fuzz = Fuzz(args.seed, args.log) if args.mode == "random" else None

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    listener.bind(path)
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(tls, conn, args.mode, bomb, fuzz), daemon=True).start()


if __name__ == "__main__":
    main()
