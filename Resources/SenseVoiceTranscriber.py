#!/usr/bin/env python3
"""Recognises one WAV file with a local SenseVoice model through the sherpa-onnx package.

Kestrova runs this script with the interpreter of the SenseVoice virtual environment. On success it prints one
JSON object, {"text": "..."}, on standard output and exits with 0; on any failure it writes the reason to standard
error and exits with a non-zero status. Diagnostics go to standard error only, so standard output stays one object.
"""

import argparse
import array
import json
import os
import sys
import wave

EXIT_USAGE = 2
EXIT_FAILURE = 1


def fail(message, status=EXIT_FAILURE):
    print(message, file=sys.stderr)
    sys.exit(status)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Recognise a WAV file with SenseVoice (sherpa-onnx).")
    parser.add_argument("--model", required=True, help="path of model.int8.onnx")
    parser.add_argument("--tokens", required=True, help="path of tokens.txt")
    parser.add_argument("--wave", required=True, help="path of a 16-bit PCM WAV file")
    parser.add_argument("--language", default="auto", help='"auto", "zh", "en", "ja", "ko" or "yue"')
    parser.add_argument("--use-itn", default="1", choices=["0", "1"], help="inverse text normalisation")
    parser.add_argument("--num-threads", default=1, type=int, help="threads for the model")
    arguments = parser.parse_args(argv)
    if arguments.num_threads < 1:
        parser.error("--num-threads must be at least 1")
    return arguments


def read_wave(path):
    """Answers (sample rate, mono samples as floats in [-1, 1))."""
    try:
        with wave.open(path, "rb") as reader:
            channels = reader.getnchannels()
            width = reader.getsampwidth()
            rate = reader.getframerate()
            frames = reader.readframes(reader.getnframes())
    except (OSError, EOFError, wave.Error) as error:
        fail(f"cannot read the audio file {path}: {error}")
    if width != 2:
        fail(f"the audio file {path} is not 16-bit PCM")
    if channels < 1 or rate < 1:
        fail(f"the audio file {path} has no usable format")
    samples = array.array("h")
    samples.frombytes(frames[: len(frames) - len(frames) % 2])
    if sys.byteorder != "little":
        samples.byteswap()
    if channels == 1:
        mono = [sample / 32768.0 for sample in samples]
    else:
        mono = [
            sum(samples[index:index + channels]) / (32768.0 * channels)
            for index in range(0, len(samples) - len(samples) % channels, channels)
        ]
    return rate, mono


def main(argv):
    arguments = parse_arguments(argv)
    for label, path in (("model", arguments.model), ("tokens", arguments.tokens), ("audio", arguments.wave)):
        if not os.path.isfile(path):
            fail(f"the {label} file {path} does not exist")
    try:
        import sherpa_onnx
    except ImportError as error:
        fail(f"the sherpa-onnx package is not installed for {sys.executable}: {error}")

    rate, samples = read_wave(arguments.wave)
    try:
        recognizer = sherpa_onnx.OfflineRecognizer.from_sense_voice(
            model=arguments.model,
            tokens=arguments.tokens,
            num_threads=arguments.num_threads,
            use_itn=arguments.use_itn == "1",
            language=arguments.language,
            debug=False,
        )
        stream = recognizer.create_stream()
        stream.accept_waveform(rate, samples)
        recognizer.decode_stream(stream)
        text = stream.result.text
    except Exception as error:  # the model's own failures, reported as such
        fail(f"SenseVoice recognition failed: {error}")
    # ASCII-only JSON (\u escapes) reads the same whatever encoding the interpreter gives standard output.
    sys.stdout.write(json.dumps({"text": (text or "").strip()}) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
