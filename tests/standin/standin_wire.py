"""Wire format of the device transport: 24-byte message headers, payload
checksums, buffered socket reads, and the RSA key checks of the AUTH exchange.

Everything here is pure framing; what a message means is decided in
standin.py.
"""

import base64
import hashlib
import socket
import struct

A_SYNC = 0x434E5953
A_CNXN = 0x4E584E43
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
A_AUTH = 0x48545541
A_STLS = 0x534C5453

NAMES = {
    A_SYNC: "SYNC", A_CNXN: "CNXN", A_OPEN: "OPEN", A_OKAY: "OKAY",
    A_CLSE: "CLSE", A_WRTE: "WRTE", A_AUTH: "AUTH", A_STLS: "STLS",
}

# Protocol versions: the first one checksums every payload, the second one
# lets both sides skip the checksum.
VERSION_MIN = 0x01000000
VERSION_SKIP_CHECKSUM = 0x01000001

AUTH_TOKEN = 1
AUTH_SIGNATURE = 2
AUTH_RSAPUBLICKEY = 3
TOKEN_SIZE = 20

HEADER = struct.Struct("<6I")
HEADER_SIZE = HEADER.size

# Largest payload accepted from the host before the connection is dropped.
# The host never sends more than the maxdata we announce; the margin covers
# the CNXN and AUTH messages exchanged before that is settled.
MAX_INCOMING_PAYLOAD = 1024 * 1024 + 4096


class ProtocolError(Exception):
    """The peer sent something that breaks the framing; the connection ends."""


def checksum(data):
    """The payload checksum: the byte sum modulo 2^32."""
    return sum(data) & 0xFFFFFFFF


def encode_header(command, arg0, arg1, data, with_checksum):
    crc = checksum(data) if (with_checksum and data) else 0
    return HEADER.pack(command, arg0 & 0xFFFFFFFF, arg1 & 0xFFFFFFFF,
                       len(data), crc, command ^ 0xFFFFFFFF)


class Message:
    __slots__ = ("command", "arg0", "arg1", "data")

    def __init__(self, command, arg0, arg1, data=b""):
        self.command = command
        self.arg0 = arg0
        self.arg1 = arg1
        self.data = data

    def name(self):
        return NAMES.get(self.command, "0x%08x" % self.command)

    def __repr__(self):
        return "Message(%s, %d, %d, %d bytes)" % (
            self.name(), self.arg0, self.arg1, len(self.data))


class SocketReader:
    """Reads exact byte counts from a socket with one internal buffer, so that
    small headers cost no system call each and big payloads are received
    straight into their own buffer."""

    def __init__(self, sock, chunk=256 * 1024):
        self._sock = sock
        self._chunk = chunk
        self._buf = bytearray()
        self._pos = 0

    def read_exact(self, n):
        """n bytes, or None when the peer closed the connection first."""
        avail = len(self._buf) - self._pos
        if avail >= n:
            out = bytes(self._buf[self._pos:self._pos + n])
            self._pos += n
            if self._pos == len(self._buf):
                self._buf.clear()
                self._pos = 0
            return out
        if n - avail > self._chunk:
            out = bytearray(n)
            view = memoryview(out)
            view[:avail] = self._buf[self._pos:]
            self._buf.clear()
            self._pos = 0
            got = avail
            while got < n:
                r = self._sock.recv_into(view[got:])
                if r == 0:
                    return None
                got += r
            return bytes(out)
        if self._pos:
            del self._buf[:self._pos]
            self._pos = 0
        while len(self._buf) < n:
            data = self._sock.recv(self._chunk)
            if not data:
                return None
            self._buf += data
        return self.read_exact(n)


def read_message(reader, verify_checksum):
    """Next message from the peer, or None at end of stream. Raises
    ProtocolError on a malformed header or a wrong checksum."""
    raw = reader.read_exact(HEADER_SIZE)
    if raw is None:
        return None
    command, arg0, arg1, length, crc, magic = HEADER.unpack(raw)
    if magic != command ^ 0xFFFFFFFF:
        raise ProtocolError("bad magic in message header")
    if length > MAX_INCOMING_PAYLOAD:
        raise ProtocolError("payload of %d bytes is too large" % length)
    data = b""
    if length:
        data = reader.read_exact(length)
        if data is None:
            return None
        if verify_checksum and checksum(data) != crc:
            raise ProtocolError("payload checksum mismatch")
    return Message(command, arg0, arg1, data)


def send_message(sock, command, arg0, arg1, data, with_checksum):
    header = encode_header(command, arg0, arg1, data, with_checksum)
    if len(data) <= 4096:
        sock.sendall(header + bytes(data))
    else:
        sock.sendall(header)
        sock.sendall(data)


def set_nodelay(sock):
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except OSError:
        pass


# --- RSA keys of the AUTH exchange -----------------------------------------
#
# A public key travels as base64 of a little-endian structure: the modulus
# length in 32-bit words, -1/n[0] mod 2^32, the modulus, R^2 mod n, and the
# public exponent; a blank and a user@host comment may follow.

_SHA1_DIGEST_INFO = bytes.fromhex("3021300906052b0e03021a05000414")


class PublicKey:
    def __init__(self, n, e, text):
        self.n = n
        self.e = e
        self.text = text  # the base64 part, for comparing keys as sent

    def __eq__(self, other):
        return isinstance(other, PublicKey) and (self.n, self.e) == (other.n, other.e)

    def __hash__(self):
        return hash((self.n, self.e))


def parse_public_key(text):
    """A PublicKey from the text form (base64, optional comment), or None."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).split(b"\0", 1)[0].decode("ascii", "replace")
    parts = text.strip().split()
    if not parts:
        return None
    try:
        blob = base64.b64decode(parts[0], validate=True)
    except (ValueError, base64.binascii.Error):
        return None
    if len(blob) < 8:
        return None
    words = struct.unpack_from("<I", blob, 0)[0]
    size = 4 * words
    if words == 0 or len(blob) != 8 + 2 * size + 4:
        return None
    n = int.from_bytes(blob[8:8 + size], "little")
    e = struct.unpack_from("<I", blob, 8 + 2 * size)[0]
    if n == 0 or e == 0:
        return None
    return PublicKey(n, e, parts[0])


def verify_token_signature(key, token, signature):
    """True when signature is the PKCS#1 v1.5 signature of the token (taken
    as a SHA-1 digest) under key."""
    k = (key.n.bit_length() + 7) // 8
    if len(signature) != k:
        return False
    s = int.from_bytes(signature, "big")
    if s >= key.n:
        return False
    em = pow(s, key.e, key.n).to_bytes(k, "big")
    t = _SHA1_DIGEST_INFO + bytes(token)
    if k < len(t) + 11:
        return False
    expected = b"\x00\x01" + b"\xff" * (k - len(t) - 3) + b"\x00" + t
    return em == expected


def key_fingerprint(key):
    """Short printable identity of a key for logs and state (no secret)."""
    return hashlib.sha256(key.text.encode("ascii")).hexdigest()[:16]
