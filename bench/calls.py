# calls: a recursive two-argument function, Euclid's gcd(a, b), called 360,000 times from a
# nested range loop (a, b = 1 .. 600); prints the summed results (1494648).
def gcd(a, b):
    return a if b == 0 else gcd(b, a % b)

def run(n):
    s = 0
    for i in range(1, n + 1):
        for j in range(1, n + 1):
            s = s + gcd(i, j)
    return s

print(run(600))
