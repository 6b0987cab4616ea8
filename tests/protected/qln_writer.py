#!/usr/bin/python3
"""Writer of protected files, for tests and benchmarks only.

This is deliberately a separate implementation of the protected-file format
(in Python, on python3-cryptography), so that the reader in kqcrypto/ is
checked against something that does not share its code. It is never part of
the product.

Format summary (all integers big-endian):
  data file   = ciphertext (true_size bytes) [gap] trailer
  trailer     = crypto blob (120 bytes) followed by any further records
  record      = body, then type (2), size (2, low 15 bits = whole record,
                top bit a flag), magic (4: B1 0B B1 0B or B2 0B B2 0B)
  crypto blob = true_size(8) nonce_basis(16) sess_key_locked(16)
                sess_key_hash(16) salt(16) file_hash(32) file_hash_type(2)
                file_hash_level(2) key_mode(2) version(2) + TLV(0x8106, 120)
  alt blob    = locked key(16) version(2) + TLV(0x8107, 26 | flag)
  lock        = K = D(salt || passphrase)[:16]; locked = AES-ECB_K(file_key);
                sess_key_hash = D(salt || file_key)[:16]
  cipher      = chunks of 128 bytes; chunk b's IV is the nonce basis with its
                first 8 bytes xor b (big-endian); per 16-byte block j:
                T = AES_key(X) ^ S, C = P ^ T, S = T + 0x3D per byte, X = C,
                starting from X = IV, S = 0.

Usage:
  qln_writer.py corpus OUTDIR       the test corpus and its manifest.json
  qln_writer.py make --out F --size N --passphrase P [--digest md5|sha256]
                     [--seed S] [--plain-out F] [--side]
  qln_writer.py kat OUTDIR          the known-answer files (committed in kat/)
  qln_writer.py selftest
"""

import argparse
import hashlib
import json
import os
import random
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC_1 = bytes([0xB1, 0x0B, 0xB1, 0x0B])
MAGIC_2 = bytes([0xB2, 0x0B, 0xB2, 0x0B])
TYPE_CRYPTO = 0x8106
TYPE_ALT = 0x8107
FLAG = 0x8000
CHUNK = 128
BLOCK = 16
ADDEND = 0x3D
DIGESTS = {
    "md5": hashlib.md5,
    "sha1": hashlib.sha1,
    "sha256": hashlib.sha256,
    "sha384": hashlib.sha384,
    "sha512": hashlib.sha512,
}
HASH_TYPES = {"md5": 1, "sha1": 2, "sha256": 4, "sha384": 5, "sha512": 6}


def ecb_encrypt(key, data):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def derive_key(digest, salt, passphrase):
    return DIGESTS[digest](salt + passphrase).digest()[:16]


def lock_key(file_key, salt, passphrase, digest):
    """The file key locked under a passphrase (what sess_key_locked holds)."""
    return ecb_encrypt(derive_key(digest, salt, passphrase), file_key)


def key_hash(file_key, salt, digest):
    return DIGESTS[digest](salt + file_key).digest()[:16]


def chunk_iv(nonce_basis, number):
    head = int.from_bytes(nonce_basis[:8], "big") ^ number
    return head.to_bytes(8, "big") + nonce_basis[8:]


def _add_addend_wide(value, mask_low7, mask_top, addend):
    """Per-byte (value + 0x3D) mod 256 on a long integer of packed bytes."""
    return ((value & mask_low7) + addend) ^ (value & mask_top)


def encrypt(file_key, nonce_basis, plaintext, first_chunk=0):
    """Ciphertext of `plaintext`, which starts at chunk `first_chunk`.

    All chunks are independent, so block j of every chunk is computed in one
    pass: one ECB call over all chunks' feedback inputs, then the xors and
    the sums on long integers. Columns (block j of every chunk, one after
    the other) are gathered and scattered with strided byte slices."""
    size = len(plaintext)
    if size == 0:
        return b""
    padded = plaintext + bytes(-size % CHUNK)
    count = len(padded) // CHUNK
    width = count * BLOCK
    mask_low7 = int.from_bytes(b"\x7f" * width, "big")
    mask_top = int.from_bytes(b"\x80" * width, "big")
    addend = int.from_bytes(bytes([ADDEND]) * width, "big")
    # The chunks' IVs: nonce head xor the chunk number, then the nonce tail.
    numbers = struct.pack(">%dQ" % count, *range(first_chunk, first_chunk + count))
    heads = (int.from_bytes(numbers, "big")
             ^ int.from_bytes(nonce_basis[:8] * count, "big")).to_bytes(8 * count, "big")
    feed = bytearray(width)
    for i in range(8):
        feed[i::BLOCK] = heads[i::8]
        feed[8 + i::BLOCK] = nonce_basis[8 + i:9 + i] * count
    running = 0
    out = bytearray(len(padded))
    for j in range(CHUNK // BLOCK):
        plain_col = bytearray(width)
        for i in range(BLOCK):
            plain_col[i::BLOCK] = padded[j * BLOCK + i::CHUNK]
        t = int.from_bytes(ecb_encrypt(file_key, bytes(feed)), "big") ^ running
        cipher_col = (int.from_bytes(plain_col, "big") ^ t).to_bytes(width, "big")
        for i in range(BLOCK):
            out[j * BLOCK + i::CHUNK] = cipher_col[i::BLOCK]
        running = _add_addend_wide(t, mask_low7, mask_top, addend)
        feed = cipher_col
    return bytes(out[:size])


def decrypt_reference(file_key, nonce_basis, ciphertext):
    """Block-at-a-time decryption, straight from the definition (self-test)."""
    padded = ciphertext + bytes(-len(ciphertext) % BLOCK)
    out = bytearray()
    for at in range(0, len(padded), CHUNK):
        x = chunk_iv(nonce_basis, at // CHUNK)
        s = bytes(BLOCK)
        for bat in range(at, min(at + CHUNK, len(padded)), BLOCK):
            c = padded[bat:bat + BLOCK]
            e = ecb_encrypt(file_key, x)
            t = bytes(a ^ b for a, b in zip(e, s))
            out += bytes(a ^ b for a, b in zip(c, t))
            s = bytes((b + ADDEND) % 256 for b in t)
            x = c
    return bytes(out[:len(ciphertext)])


def tlv(rtype, size, magic=MAGIC_1, flag=False):
    return struct.pack(">HH", rtype, size | (FLAG if flag else 0)) + magic


def record(rtype, body, magic=MAGIC_1, flag=False, size=None):
    """A record with `body` in front of its trailer; `size` overrides the
    size field (for damaged records)."""
    if size is None:
        size = len(body) + 8
    return body + tlv(rtype, size, magic, flag)


class Protected:
    """One protected file: a plaintext, its key material and its trailer."""

    def __init__(self, plaintext, passphrase, digest="md5", rng=None, magic=MAGIC_1,
                 flag=False, hash_type=None, version=1, key_mode=0, level=0):
        rng = rng or random.Random(1)
        self.plaintext = plaintext
        self.file_key = rng.randbytes(16)
        self.nonce_basis = rng.randbytes(16)
        self.salt = rng.randbytes(16)
        self.digest = digest
        self.locked = lock_key(self.file_key, self.salt, passphrase, digest)
        self.hash = key_hash(self.file_key, self.salt, digest)
        self.magic = magic
        self.flag = flag
        self.hash_type = HASH_TYPES.get(digest, 1) if hash_type is None else hash_type
        self.version, self.key_mode, self.level = version, key_mode, level
        self.records = []  # appended behind the crypto blob, in file order

    def ciphertext(self):
        return encrypt(self.file_key, self.nonce_basis, self.plaintext)

    def crypto_blob(self, true_size=None):
        size = len(self.plaintext) if true_size is None else true_size
        file_hash = hashlib.sha256(self.plaintext).digest()
        body = (struct.pack(">Q", size) + self.nonce_basis + self.locked + self.hash + self.salt
                + file_hash + struct.pack(">HHHH", self.hash_type, self.level, self.key_mode,
                                          self.version))
        assert len(body) == 112
        return record(TYPE_CRYPTO, body, self.magic, self.flag)

    def add_alt(self, passphrase, digest=None, flag=True, locked=None, magic=None, version=1):
        """An alt blob: the file key locked under another passphrase, with the
        crypto blob's salt (and verified against its key hash)."""
        digest = digest or self.digest
        if locked is None:
            locked = lock_key(self.file_key, self.salt, passphrase, digest)
        magic = magic or (MAGIC_1 if digest == "md5" else MAGIC_2)
        self.records.append(record(TYPE_ALT, locked + struct.pack(">H", version), magic, flag))

    def add_raw(self, data):
        self.records.append(data)

    def trailer(self, true_size=None):
        return self.crypto_blob(true_size) + b"".join(self.records)

    def data_file(self, gap=b"", true_size=None):
        return self.ciphertext() + gap + self.trailer(true_size)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def plaintext_of(size, seed):
    rng = random.Random(seed)
    piece = 1 << 20
    return b"".join(rng.randbytes(min(piece, size - at)) for at in range(0, size, piece))


def build_corpus(outdir):
    """Writes the test corpus: every case's files plus manifest.json."""
    os.makedirs(outdir, exist_ok=True)
    cases = []

    def add(name, data, passphrase, code, text="", plain=None, side=None, found_key=None,
            meta=None):
        path = os.path.join(outdir, name + ".qln")
        write(path, data)
        if side is not None:
            write(path + ".qln-meta", side)
        plain_name = None
        if plain is not None:
            plain_name = name + ".plain"
            write(os.path.join(outdir, plain_name), plain)
        cases.append({
            "name": name,
            "file": name + ".qln",
            "meta": meta or (name + ".qln.qln-meta" if side is not None else name + ".qln"),
            "passphrase": passphrase.decode("utf-8"),
            "code": code,
            "text": text,
            "plain": plain_name,
            "found_key": found_key,
        })

    corrupt = "Input file is corrupt"
    nomatch = "Passphrase doesn't match"
    pw = b"correct horse"

    for size, digest, magic, seed in [(1000, "md5", MAGIC_1, 11), (70000, "sha256", MAGIC_2, 12),
                                      (200000, "md5", MAGIC_2, 13), (128, "sha256", MAGIC_1, 14),
                                      (65536, "md5", MAGIC_1, 15), (131072 + 17, "md5", MAGIC_1, 16)]:
        p = Protected(plaintext_of(size, seed), pw, digest, random.Random(seed), magic)
        add(f"{digest}_{size}", p.data_file(), pw, 0, plain=p.plaintext, found_key=0)

    p = Protected(b"", pw, "md5", random.Random(20))
    add("empty", p.data_file(), pw, 0, plain=b"", found_key=0)
    assert len(p.data_file()) == 120

    p = Protected(plaintext_of(3000, 21), pw, "md5", random.Random(21), flag=True)
    p.add_alt(b"second", flag=True)
    add("flag_bits", p.data_file(), b"second", 0, plain=p.plaintext, found_key=0)

    # Crypto blob under A (index 3), alt blobs under B, an emptied slot, C.
    p = Protected(plaintext_of(5000, 22), b"alpha", "md5", random.Random(22))
    p.add_alt(b"bravo")
    p.add_alt(None, locked=bytes(16))
    p.add_alt(b"charlie")
    for passphrase, index in [(b"alpha", 3), (b"bravo", 2), (b"charlie", 0)]:
        add("alt_" + passphrase.decode(), p.data_file(), passphrase, 0, plain=p.plaintext,
            found_key=index)
    add("alt_wrong", p.data_file(), b"delta", 1, nomatch)
    # An alt blob is verified against the crypto blob's MD5 key hash, so a
    # lock made with SHA-256 beside it can never verify.
    p = Protected(plaintext_of(300, 36), pw, "md5", random.Random(36))
    p.add_alt(b"mixed", "sha256")
    add("alt_mixed_digest", p.data_file(), b"mixed", 1, nomatch)

    p = Protected(plaintext_of(4000, 23), pw, "sha256", random.Random(23))
    p.add_raw(record(0x1234, b"unknown record body", MAGIC_2))
    p.add_alt(b"other")
    p.add_raw(record(0x0001, b"", MAGIC_1))
    add("unknown_records", p.data_file(), b"other", 0, plain=p.plaintext, found_key=0)
    add("unknown_records_own_key", p.data_file(), pw, 0, plain=p.plaintext, found_key=1)

    p = Protected(plaintext_of(9000, 24), pw, "md5", random.Random(24))
    add("gap", p.data_file(gap=b"\x00" * 300), pw, 0, plain=p.plaintext)

    p = Protected(plaintext_of(70000, 25), pw, "sha256", random.Random(25))
    add("side_file", p.ciphertext(), pw, 0, plain=p.plaintext, side=p.trailer(), found_key=0)

    # The data file's own trailer rejects the passphrase; the side file's
    # trailer is damaged: the side file's outcome is reported.
    p = Protected(plaintext_of(2000, 26), b"other passphrase", "md5", random.Random(26))
    add("side_damaged", p.data_file(), pw, 2, corrupt, side=b"\x00" * 200, meta="side_damaged.qln")
    # The data file's trailer rejects; the side file (same key) accepts.
    q = Protected(plaintext_of(2000, 26), b"other passphrase", "md5", random.Random(26))
    q.locked = lock_key(q.file_key, q.salt, pw, "md5")
    add("side_fallback", p.data_file(), pw, 0, plain=p.plaintext, side=q.trailer())

    for digest in ["sha1", "sha384", "sha512"]:
        p = Protected(plaintext_of(500, 27), pw, digest, random.Random(27))
        add("lock_" + digest, p.data_file(), pw, 1, nomatch)

    p = Protected(plaintext_of(777, 28), b"", "md5", random.Random(28))
    add("empty_passphrase", p.data_file(), b"", 0, plain=p.plaintext)

    p = Protected(plaintext_of(800, 29), "pässwörd ✓".encode(), "sha256", random.Random(29))
    add("utf8_passphrase", p.data_file(), "pässwörd ✓".encode(), 0, plain=p.plaintext)

    # 310 alt blobs of 26 bytes fill the window; the last one unlocks.
    p = Protected(plaintext_of(1500, 30), pw, "md5", random.Random(30))
    for i in range(309):
        p.add_alt(None, locked=rng_bytes(31, i))
    p.add_alt(b"the last one")
    assert len(p.trailer()) == 120 + 310 * 26 <= 8192
    add("many_alts", p.data_file(), b"the last one", 0, plain=p.plaintext, found_key=0)
    add("many_alts_own_key", p.data_file(), pw, 0, plain=p.plaintext, found_key=310)

    # 336 alt records of 24 bytes (key and trailer only) fill the window.
    p = Protected(plaintext_of(600, 32), pw, "md5", random.Random(32))
    for i in range(335):
        p.add_raw(record(TYPE_ALT, rng_bytes(33, i), MAGIC_1, True))
    p.add_raw(record(TYPE_ALT, lock_key(p.file_key, p.salt, b"smallest", "md5"), MAGIC_1, True))
    assert len(p.trailer()) == 120 + 336 * 24 <= 8192
    add("many_small_alts", p.data_file(), b"smallest", 0, plain=p.plaintext, found_key=0)

    good = Protected(plaintext_of(1000, 34), pw, "md5", random.Random(34))
    body = good.data_file()
    damaged = [
        ("bad_magic", body[:-4] + b"\xB1\x0B\xB1\x0C"),
        ("zero_size_record", body + record(0x1234, b"", MAGIC_1, size=0)),
        ("flag_only_size_record", body + record(0x1234, b"", MAGIC_1, flag=True, size=0)),
        ("size_below_trailer", body + record(0x1234, b"abc", MAGIC_2, size=5)),
        ("size_beyond_window", body + record(0x1234, b"xy", MAGIC_1, size=0x7FFF)),
        ("alt_too_small", body + record(TYPE_ALT, b"0123456789", MAGIC_1, flag=True)),
        ("crypto_size_wrong", body[:-6] + struct.pack(">H", 100) + MAGIC_1),
        ("trailer_outside_window", body + record(0x1234, bytes(8100), MAGIC_1)),
        ("no_crypto_blob", good.ciphertext() + record(0x1234, bytes(200), MAGIC_1)),
        ("too_small", body[-119:]),
        ("plain_text", b"This is a plain text file, not protected at all.\n" * 10),
        ("empty_file", b""),
    ]
    for name, data in damaged:
        add(name, data, pw, 2, corrupt)
    add("wrong_passphrase", body, b"incorrect horse", 1, nomatch)

    # The ciphertext is cut short: reading fails when it reaches the gap.
    p = Protected(plaintext_of(200000, 35), pw, "md5", random.Random(35))
    add("truncated", p.ciphertext()[:100000] + p.trailer(), pw, 0)

    with open(os.path.join(outdir, "manifest.json"), "w") as f:
        json.dump({"cases": cases}, f, indent=1)


def build_kat(outdir):
    """The known-answer files committed under kat/ (written once, then kept)."""
    os.makedirs(outdir, exist_ok=True)
    cases = [
        ("kat_hello", b"hello, protected world\n", b"kat", "md5", MAGIC_1, []),
        ("kat_two_chunks", bytes(range(200)), b"kat-256", "sha256", MAGIC_2, []),
        ("kat_alt", b"A" * 130, b"first", "sha256", MAGIC_2, [(b"second", "sha256")]),
    ]
    for i, (name, plain, passphrase, digest, magic, alts) in enumerate(cases):
        p = Protected(plain, passphrase, digest, random.Random(900 + i), magic)
        for alt_pass, alt_digest in alts:
            p.add_alt(alt_pass, alt_digest)
        write(os.path.join(outdir, name + ".qln"), p.data_file())
        write(os.path.join(outdir, name + ".plain"), plain)


def rng_bytes(seed, i):
    return random.Random(seed * 100003 + i).randbytes(16)


def selftest():
    rng = random.Random(5)
    key, nonce = rng.randbytes(16), rng.randbytes(16)
    for size in [0, 1, 15, 16, 17, 127, 128, 129, 1000, 4097]:
        plain = rng.randbytes(size)
        ct = encrypt(key, nonce, plain)
        assert len(ct) == size
        assert decrypt_reference(key, nonce, ct) == plain, size
        # The first block of every chunk is plain AES-CFB128 under the chunk IV.
        for at in range(0, size, CHUNK):
            iv = chunk_iv(nonce, at // CHUNK)
            block = ct[at:at + BLOCK]
            dec = Cipher(algorithms.AES(key), modes.CFB(iv)).decryptor()
            assert dec.update(block) == plain[at:at + BLOCK]
    print("selftest passed")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("corpus")
    c.add_argument("outdir")
    m = sub.add_parser("make")
    m.add_argument("--out", required=True)
    m.add_argument("--size", type=int, required=True)
    m.add_argument("--passphrase", required=True)
    m.add_argument("--digest", default="md5", choices=sorted(DIGESTS))
    m.add_argument("--seed", type=int, default=1)
    m.add_argument("--plain-out")
    m.add_argument("--key-out", help="writes the file key and nonce basis as hex")
    m.add_argument("--side", action="store_true", help="trailer in <out>.qln-meta")
    k = sub.add_parser("kat")
    k.add_argument("outdir")
    sub.add_parser("selftest")
    args = parser.parse_args(argv)
    if args.command == "corpus":
        build_corpus(args.outdir)
    elif args.command == "kat":
        build_kat(args.outdir)
    elif args.command == "make":
        plain = plaintext_of(args.size, args.seed)
        p = Protected(plain, args.passphrase.encode(), args.digest, random.Random(args.seed))
        if args.side:
            write(args.out, p.ciphertext())
            write(args.out + ".qln-meta", p.trailer())
        else:
            write(args.out, p.data_file())
        if args.plain_out:
            write(args.plain_out, plain)
        if args.key_out:
            write(args.key_out, (p.file_key.hex() + " " + p.nonce_basis.hex() + "\n").encode())
    else:
        selftest()


if __name__ == "__main__":
    main(sys.argv[1:])
