#!/usr/bin/env python3
"""Writes the run record of an evaluation's predictions file: <predictions>.run.json, private (0600).

The record says which task, system, manifest, provider, model, feature switches and configuration produced the
predictions, with the SHA-256 of the manifest and predictions, how many rows failed and (for the rewrite task) how
many rows hold the protected fallback instead of a model answer. Standard library only.
"""
import argparse
import datetime
import hashlib
import json
import os
import sys
import tempfile


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def read_json_object(path, what):
    with open(path, "r", encoding="utf-8") as handle:
        value = json.load(handle)
    if not isinstance(value, dict):
        raise ValueError(f"{what} is not a JSON object: {path}")
    return value


def count_rows(path):
    with open(path, "r", encoding="utf-8") as handle:
        return sum(1 for line in handle if line.strip())


def write_private_atomically(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(prefix=".run-", dir=folder)
    try:
        os.fchmod(descriptor, 0o600)
        with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
            handle.write(text)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def create(arguments):
    if arguments.error_count < 0:
        raise ValueError("--error-count must not be negative")
    if arguments.fallback_count is not None and arguments.fallback_count < 0:
        raise ValueError("--fallback-count must not be negative")
    # Rows whose text is the protected fallback hold no answer of the model: such a run scores the fallback.
    fallbacks = arguments.fallback_count or 0
    record = {
        "schemaVersion": 1,
        "task": arguments.task,
        "systemName": arguments.system_name,
        "manifest": {"path": arguments.manifest, "sha256": sha256_of(arguments.manifest)},
        "predictions": {
            "path": arguments.predictions,
            "sha256": sha256_of(arguments.predictions),
            "rowCount": count_rows(arguments.predictions),
        },
        "provider": arguments.provider,
        "model": arguments.model,
        "featureFlags": read_json_object(arguments.feature_flags_json, "feature flags"),
        "config": read_json_object(arguments.config_json, "config"),
        "errorCount": arguments.error_count,
        "publishable": arguments.error_count == 0 and fallbacks == 0,
        "createdAt": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    }
    if arguments.fallback_count is not None:
        record["fallbackCount"] = arguments.fallback_count
    destination = arguments.predictions + ".run.json"
    write_private_atomically(destination, json.dumps(record, ensure_ascii=False, indent=2, sort_keys=True) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("create", help="write <predictions>.run.json")
    for option in ("--task", "--system-name", "--manifest", "--predictions", "--provider", "--model",
                   "--feature-flags-json", "--config-json"):
        make.add_argument(option, required=True)
    make.add_argument("--error-count", type=int, required=True)
    make.add_argument("--fallback-count", type=int)
    arguments = parser.parse_args()
    try:
        create(arguments)
    except (OSError, ValueError) as error:
        print(f"运行身份证创建失败：{error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
