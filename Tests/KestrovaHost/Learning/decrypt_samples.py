#!/usr/bin/env python3
# Opens every line of an encrypted samples file with the given hex key and prints the plaintext lines.
# Usage: decrypt_samples.py <key hex> <samples file>
import base64
import json
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

key = bytes.fromhex(sys.argv[1])
with open(sys.argv[2], "rb") as handle:
    for raw in handle.read().split(b"\n"):
        if not raw:
            continue
        envelope = json.loads(raw)
        assert envelope["version"] == 1, envelope
        box = base64.b64decode(envelope["sealedBox"], validate=True)
        nonce, sealed = box[:12], box[12:]
        sys.stdout.write(AESGCM(key).decrypt(nonce, sealed, None).decode("utf-8") + "\n")
