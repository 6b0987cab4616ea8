#!/usr/bin/env python3
"""Writes digest_kat.txt: known answers from Python's hashlib for the inputs
that digest_test.cpp makes the same way. Lines: ALGORITHM INPUT HEX.

  empty       no bytes
  abc         "abc"
  million_a   1,000,000 times "a"
  pattern     3,000,017 bytes, byte i = (i * 131 + i // 256) % 256
"""
import hashlib
import os

INPUTS = {
    "empty": b"",
    "abc": b"abc",
    "million_a": b"a" * 1000000,
    "pattern": bytes((i * 131 + i // 256) % 256 for i in range(3000017)),
}
# EVP's names on the left, hashlib's on the right.
ALGORITHMS = [("md5", "md5"), ("sha1", "sha1"), ("sha224", "sha224"), ("sha256", "sha256"),
              ("sha512", "sha512"), ("sha3-256", "sha3_256"), ("sha3-512", "sha3_512"),
              ("blake2b512", "blake2b"), ("blake2s256", "blake2s")]

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "digest_kat.txt"), "w") as out:
    for evp, py in ALGORITHMS:
        for name, data in INPUTS.items():
            out.write(f"{evp} {name} {hashlib.new(py, data).hexdigest()}\n")
