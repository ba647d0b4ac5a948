#!/usr/bin/env python3
"""An independent JSON reader and writer for the JSON tests, built on Python's json module.

Both modes describe a value in one canonical line that the C++ side also produces:
  null n, true t, false f, integer i<decimal>, double d<%.6f>, string s<hex of the UTF-8 bytes>,
  array [a,b,...], object {k<hex>:v,...} with members in their order, duplicates included.

  canon        reads one hex-encoded JSON text per line on stdin and prints its canonical line
               (or "ERROR <reason>" when Python refuses the text).
  gen N SEED   prints N lines "<hex of a JSON text written by Python>\t<canonical line>".
"""
import json
import random
import sys


class Pairs(list):
    """An object's members in their order, duplicates kept."""


def canon(v):
    if v is None:
        return "n"
    if v is True:
        return "t"
    if v is False:
        return "f"
    if isinstance(v, int):
        return "i%d" % v
    if isinstance(v, float):
        return "d%.6f" % v
    if isinstance(v, str):
        return "s" + v.encode("utf-8").hex()
    if isinstance(v, Pairs):
        return "{" + ",".join("k%s:%s" % (k.encode("utf-8").hex(), canon(x)) for k, x in v) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    raise TypeError(type(v))


def mode_canon():
    for line in sys.stdin:
        line = line.strip()
        try:
            text = bytes.fromhex(line).decode("utf-8")
            value = json.loads(text, object_pairs_hook=Pairs)
            print(canon(value))
        except Exception as e:  # the C++ side reports the line
            print("ERROR %s" % str(e).replace("\n", " "))


def random_string(rng):
    pools = [
        lambda: chr(rng.randint(0x20, 0x7E)),
        lambda: chr(rng.randint(0x00, 0x1F)),
        lambda: rng.choice('"\\/'),
        lambda: chr(rng.randint(0x80, 0x7FF)),
        lambda: chr(rng.choice([rng.randint(0x800, 0xD7FF), rng.randint(0xE000, 0xFFFD)])),
        lambda: chr(rng.randint(0x10000, 0x10FFFF)),
    ]
    return "".join(rng.choice(pools)() for _ in range(rng.randint(0, 12)))


def random_number(rng):
    choice = rng.randint(0, 5)
    if choice == 0:
        return rng.choice([0, 1, -1, 2**63 - 1, -(2**63)])
    if choice == 1:
        return rng.randint(-(2**63), 2**63 - 1)
    if choice == 2:
        return rng.randint(-(10**6), 10**6) / 8.0
    if choice == 3:
        return rng.choice([0.0, -0.5, 1e-5, 2.5e-3, 1e20, 1.5e300, -7e22])
    return rng.randint(-1000, 1000)


def random_value(rng, depth):
    kind = rng.randint(0, 9 if depth > 0 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind in (1, 2):
        return random_number(rng)
    if kind in (3, 4, 5):
        return random_string(rng)
    if kind in (6, 7):
        return [random_value(rng, depth - 1) for _ in range(rng.randint(0, 5))]
    obj = {}
    for _ in range(rng.randint(0, 5)):
        obj[random_string(rng)] = random_value(rng, depth - 1)
    return obj


def as_pairs(v):
    """The generated value in the form json.loads gives with Pairs, for canon()."""
    if isinstance(v, dict):
        return Pairs((k, as_pairs(x)) for k, x in v.items())
    if isinstance(v, list):
        return [as_pairs(x) for x in v]
    return v


def nested(depth):
    v = []
    for i in range(depth - 1):
        v = [v] if i % 2 else {"k": v}
    return v


def mode_gen(count, seed):
    rng = random.Random(seed)
    for i in range(count):
        if i == 0:
            value = nested(25)  # the deepest nesting the C++ parser accepts
        else:
            value = random_value(rng, 6)
            if not isinstance(value, (list, dict)):
                value = [value]
        text = json.dumps(
            value,
            ensure_ascii=rng.choice([True, False]),
            indent=rng.choice([None, None, 0, 2, "\t"]),
            separators=rng.choice([None, (",", ":"), (" , ", " : ")]),
        )
        print("%s\t%s" % (text.encode("utf-8").hex(), canon(as_pairs(value))))


if __name__ == "__main__":
    if sys.argv[1] == "canon":
        mode_canon()
    elif sys.argv[1] == "gen":
        mode_gen(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit("unknown mode")
