# Branchy arithmetic benchmark: the program of branchy.zot.
n = 100000; reps = 2; steps = 0
while reps > 0:
    k = 1
    while k < n:
        x = k
        while x > 1:
            if x & 1:
                x = 3 * x + 1
            else:
                x = x >> 1
            steps += 1
        k += 1
    reps -= 1
print(steps)
