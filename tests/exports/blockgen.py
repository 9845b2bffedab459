#!/usr/bin/python3
"""Makes the stored and sealed block objects of export tests, independently of the C++ code.

Reads one JSON object from standard input, {"jobs": [job, ...]}, and prints {"results": [...]},
one result per job. Byte strings travel as lower-case hex. Jobs:

  {"kind": "volume", "key_file": hex, "bucket": s, "salt_prefix": s,
   "blocks": [{"block": n, "plain": hex or "zeros": n, "layers": s, "pad": true}]}
      -> {"key": hex, "iv_key": hex,
          "blocks": [{"block": n, "stored": hex, "content_encoding": s, "hmac": s}]}
     Layers are applied in the order written: "deflate" (a zlib stream), "zstd" (a frame that
     declares its size), "encrypt-<cipher>" (AES-128-CBC with PKCS#7 padding whatever the case
     of <cipher>; the signature covers the ciphertext; "pad": false encrypts data of whole
     cipher blocks without padding). The content encoding is the layer text as given.
     Large volumes travel as files instead of hex: a block may give "plain_file": path with
     "offset" and "size" in place of "plain", and a job with "out_dir": path writes each stored
     block to <out_dir>/<block name> and gives "stored_file": path in place of "stored".
  {"kind": "keycheck", "key": hex, "salt": hex, "label": s}
      -> {"json": s, "verifier": s, "fingerprint": s}
  {"kind": "keypair"} -> {"public": s, "key_file": s}
  {"kind": "seal", "public": s, "blocks": [{"block": n, "stored": hex}]}
      -> {"wrapped_key": s, "salt": s, "sealed": [hex]}
  {"kind": "open", "key_file": s, "wrapped_key": s, "salt": s,
   "blocks": [{"block": n, "sealed": hex}]} -> {"stored": [hex]}
"""

import base64
import hashlib
import hmac
import json
import os
import struct
import sys
import zlib

import nacl.bindings
import nacl.public
import zstandard
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

PUBLIC_PREFIX = "velx-export-pub-v1."
KEY_WORD = "velx-export-key-v1"


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def pbkdf2(password, salt):
    return PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=salt, iterations=5000).derive(password)


def aes_cbc_encrypt(key, iv, data):
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def block_name(n):
    return "%08x" % n


def volume(job):
    key_file = bytes.fromhex(job["key_file"])
    password = key_file.split(b"\n", 1)[0]
    salt = (job["bucket"] + "/" + job["salt_prefix"]).encode()
    key = pbkdf2(password, salt)
    iv_key = pbkdf2(key, key)
    blocks = []
    for b in job["blocks"]:
        name = block_name(b["block"]).encode()
        if "plain_file" in b:
            with open(b["plain_file"], "rb") as f:
                f.seek(b["offset"])
                data = f.read(b["size"])
        else:
            data = bytes(b["zeros"]) if "zeros" in b else bytes.fromhex(b["plain"])
        signature = ""
        for layer in [w.strip() for w in b["layers"].split(",") if w.strip()]:
            word = layer.lower()
            if word == "deflate":
                data = zlib.compress(data)
            elif word == "zstd":
                data = zstandard.ZstdCompressor(write_content_size=True).compress(data)
            elif word.startswith("encrypt-"):
                iv = aes_cbc_encrypt(iv_key[:16], iv_key[:16], name + bytes(8))
                if b.get("pad", True):
                    padder = padding.PKCS7(128).padder()
                    data = padder.update(data) + padder.finalize()
                data = aes_cbc_encrypt(key[:16], iv, data)
                signature = hmac.new(key, name + b"AES-128-CBC" + data, hashlib.sha1).hexdigest()
            else:
                raise SystemExit("blockgen: unknown layer " + layer)
        result = {"block": b["block"], "content_encoding": b["layers"], "hmac": signature}
        if "out_dir" in job:
            path = os.path.join(job["out_dir"], block_name(b["block"]))
            with open(path, "wb") as f:
                f.write(data)
            result["stored_file"] = path
        else:
            result["stored"] = data.hex()
        blocks.append(result)
    return {"key": key.hex(), "iv_key": iv_key.hex(), "blocks": blocks}


def keycheck(job):
    key = bytes.fromhex(job["key"])
    salt = bytes.fromhex(job["salt"])
    verifier = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt,
                    info=job["label"].encode()).derive(key)
    text = json.dumps({"v": 1, "salt": job["salt"], "verifier": verifier.hex()})
    return {"json": text, "verifier": verifier.hex(),
            "fingerprint": hashlib.sha256(verifier).hexdigest()[:8]}


def keypair(_job):
    private = nacl.public.PrivateKey.generate()
    public = PUBLIC_PREFIX + b64(bytes(private.public_key))
    key_file = (KEY_WORD + " " + b64(bytes(private)) + "\n"
                "# public key (send this with an export request): " + public + "\n"
                "# keep this file: an export sealed to the public key opens only with it\n")
    return {"public": public, "key_file": key_file}


def nonce(salt, block):
    return salt + bytes(4) + struct.pack(">I", block)


def seal(job):
    public = nacl.public.PublicKey(unb64(job["public"][len(PUBLIC_PREFIX):]))
    data_key = os.urandom(32)
    salt = os.urandom(16)
    wrapped = nacl.public.SealedBox(public).encrypt(data_key)
    sealed = []
    for b in job["blocks"]:
        sealed.append(nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(
            bytes.fromhex(b["stored"]), block_name(b["block"]).encode(), nonce(salt, b["block"]),
            data_key).hex())
    return {"wrapped_key": b64(wrapped), "salt": b64(salt), "sealed": sealed}


def open_sealed(job):
    lines = [l.strip() for l in job["key_file"].splitlines()]
    word, private = next(l for l in lines if l and not l.startswith("#")).split()
    assert word == KEY_WORD
    box = nacl.public.SealedBox(nacl.public.PrivateKey(unb64(private)))
    data_key = box.decrypt(unb64(job["wrapped_key"]))
    salt = unb64(job["salt"])
    stored = []
    for b in job["blocks"]:
        stored.append(nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
            bytes.fromhex(b["sealed"]), block_name(b["block"]).encode(), nonce(salt, b["block"]),
            data_key).hex())
    return {"stored": stored}


KINDS = {"volume": volume, "keycheck": keycheck, "keypair": keypair, "seal": seal,
         "open": open_sealed}


def main():
    jobs = json.load(sys.stdin)["jobs"]
    json.dump({"results": [KINDS[j["kind"]](j) for j in jobs]}, sys.stdout)


if __name__ == "__main__":
    main()
