# Writes the 10 MB text of the pattern benchmark to the given path: words
# of 2 to 9 lower-case letters, three in ten followed by a number, separated
# by single spaces (the same text every time).
import random
import sys

random.seed(7)
letters = "abcdefghijklmnopqrstuvwxyz"
words, size = [], 0
while size < 10_000_000:
    w = "".join(random.choice(letters) for _ in range(random.randint(2, 9)))
    if random.random() < 0.3:
        w += str(random.randint(0, 9999))
    words.append(w)
    size += len(w) + 1
with open(sys.argv[1], "w") as f:
    f.write(" ".join(words)[:10_000_000])
