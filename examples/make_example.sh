#!/usr/bin/env bash
# Makes examples/speech.wav: a few seconds of synthetic speech, mono, 16-bit,
# 16 kHz. Needs espeak-ng and sox (Debian: apt-get install espeak-ng sox).
# Dither is turned off (-D), so the same tools give the same bytes every time.
set -euo pipefail
cd "$(dirname "$0")"

raw=$(mktemp --suffix=.wav)
trap 'rm -f "$raw"' EXIT

espeak-ng -v en-us -s 150 -w "$raw" \
  "Mel frequency cepstral coefficients describe the short term spectrum of speech."
sox -D "$raw" -r 16000 -b 16 -c 1 -e signed-integer speech.wav
soxi speech.wav
