#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads a /metrics body on standard input with prometheus_client's own text parser and
prints one line per sample: the name, its labels sorted as k=v joined by ",", the value."""
import sys

from prometheus_client.parser import text_string_to_metric_families

for family in text_string_to_metric_families(sys.stdin.read()):
    for sample in family.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
        print(f"{sample.name}{{{labels}}} {sample.value:.0f}")
