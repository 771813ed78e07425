# Loop benchmark: the program of loop.zot; the sum is shown as a 32-bit integer.
n = 30000000; i = 0; s = 0
while i < n:
    s = s + i
    i += 1
print((s + 2**31) % 2**32 - 2**31)
