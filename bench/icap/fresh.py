# bench/icap/fresh.py PLAIN PROTECTED PASSPHRASE OUT_PLAIN OUT_PROTECTED: copies whose first
# 128 plaintext bytes are new random bytes (the protected copy re-encrypts
# only its first 128-byte chunk), so that a scanner's cache of earlier
# results never applies.
import os, random, sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "protected"))
from qln_writer import Protected, encrypt
plain_path, prot_path, passphrase, out_plain, out_prot = sys.argv[1:6]
with open(plain_path, "rb") as f:
    plain = bytearray(f.read())
plain[:128] = os.urandom(128)
with open(out_plain, "wb") as f:
    f.write(plain)
keys = Protected(b"", passphrase.encode(), "sha256", rng=random.Random(1))
with open(prot_path, "rb") as f:
    prot = bytearray(f.read())
prot[:128] = encrypt(keys.file_key, keys.nonce_basis, os.urandom(128))
with open(out_prot, "wb") as f:
    f.write(prot)
