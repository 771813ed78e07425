# float: the midpoint rule for the integral of 4 / (1 + x*x) over [0, 1] (pi) with
# 2,000,000 steps, locals in a function; prints the sum to 8 digits (3.1415927).
def run(n):
    h = 1.0 / n
    s = 0.0
    for i in range(n):
        x = (i + 0.5) * h
        s = s + 4.0 / (1.0 + x * x)
    return s * h

print("%.8g" % run(2000000))
