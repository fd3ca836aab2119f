#!/usr/bin/env python3
"""Regenerates the evaluation fixture's recordings with espeak-ng (standard library only).

espeak-ng speaks at 22,050 Hz; the recordings the evaluation accepts are 16 kHz mono 16-bit, so each one is
resampled linearly. The 44.1 kHz recording under rate44k/ is kept at that rate on purpose: the evaluation must
turn it into a failed row.
"""
import array
import io
import os
import subprocess
import wave

HERE = os.path.dirname(os.path.abspath(__file__))

RECORDINGS = [
    ("zh/zh-001.wav", "cmn", "今天下午三点开会。", 16000),
    ("zh/zh-002.wav", "cmn", "请把报告发给我。", 16000),
    ("en/en-001.wav", "en-us", "The meeting starts at three.", 16000),
    ("en/en-002.wav", "en-us", "Please send me the report.", 16000),
    ("rate44k/en-44k.wav", "en-us", "This file has the wrong sample rate.", 44100),
]


def speak(voice, text):
    output = subprocess.run(["espeak-ng", "-v", voice, "-s", "150", "--stdout", text], check=True,
                            capture_output=True).stdout
    with wave.open(io.BytesIO(output)) as source:
        assert source.getnchannels() == 1 and source.getsampwidth() == 2
        samples = array.array("h", source.readframes(source.getnframes()))
        return samples, source.getframerate()


def resample(samples, rate, target):
    if rate == target:
        return samples
    count = int(len(samples) * target / rate)
    result = array.array("h", bytes(2 * count))
    for index in range(count):
        position = index * rate / target
        left = int(position)
        right = min(left + 1, len(samples) - 1)
        fraction = position - left
        result[index] = int(round(samples[left] * (1 - fraction) + samples[right] * fraction))
    return result


def main():
    for path, voice, text, rate in RECORDINGS:
        samples, source_rate = speak(voice, text)
        samples = resample(samples, source_rate, rate)
        destination = os.path.join(HERE, path)
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        with wave.open(destination, "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(rate)
            out.writeframes(samples.tobytes())
        print(destination)


if __name__ == "__main__":
    main()
